#pragma once

#include <QNetworkReply>
#include <stdexcept>
#include <string>

// A failed HTTP request: the Qt network error code and the reply's error text.
class QNetworkError : public std::runtime_error {
public:
    QNetworkError(QNetworkReply::NetworkError code, const std::string &text)
        : std::runtime_error(text), code_(int(code)) {}
    QNetworkError(int code, const std::string &text) : std::runtime_error(text), code_(code) {}
    QNetworkReply::NetworkError code() const noexcept { return QNetworkReply::NetworkError(code_); }

private:
    int code_;
};
