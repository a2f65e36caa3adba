#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

bool installQtTranslations(const std::string &language)
{
    static QPointer<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QLocale locale(QString::fromStdString(language).replace(QLatin1Char('-'), QLatin1Char('_')));
    // Dates and sizes in Qt's dialogs follow the program's language too
    // (the process runs in the C locale).
    QLocale::setDefault(locale);
    auto *translator = new QTranslator(QCoreApplication::instance());
    // "qt_<lang>" pulls in the modules' catalogues (qtbase_<lang>, ...).
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}
