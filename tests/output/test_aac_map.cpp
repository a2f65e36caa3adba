/*
 * Checks how a map from AAC bitrates to encoder ids is built and searched. initTestCase registers
 * made-up encoders with libobs beside the real ffmpeg_aac, with bitrates chosen so that several
 * encoders offer the same one and the winner shows the order of the build. Cases before processMap
 * fill maps of their own, by hand or through built(), which reads these encoders and a
 * configuration whose sample rate is 44100. processMap comes last and uses the map shared by the
 * process, which needs the configuration set before its first use.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "scene/AacBitrate.h"

#include <obs-module.h>
#include <util/config-file.h>

#include <QTemporaryDir>

#include <cstring>
#include <memory>

// Audio encoder types of this test: each offers its bitrates through its
// "bitrate" property, as an installed AAC encoder does.
namespace {

struct FakeEncoder {
    const char *id;
    const char *name;
    const char *codec;
    std::vector<int> bitrates;
    // An entry here has an effect only if it is in bitrates too: the property still lists it but
    // marks it disabled, and it must stay out of the map.
    std::vector<int> disabled;
};

// Beside the real "ffmpeg_aac" of our output module. Encoders name their
// codec "aac" as ours does; one says "AAC": both count.
const FakeEncoder fakes[] = {
    {"zaac_first", "First AAC", "aac", {96, 128, 256}, {}},
    {"zaac_second", "Second AAC", "AAC", {256, 330}, {330}},
    {"zopus", "Opus", "opus", {48, 136}, {}},
    {"mf_aac", "MF AAC", "aac", {128, 160}, {}},
};

const FakeEncoder *fakeFor(void *typeData)
{
    // The type data is the entry of fakes given at registration, so one set of functions serves
    // all four.
    return static_cast<const FakeEncoder *>(typeData);
}

const char *fakeName(void *typeData)
{
    return fakeFor(typeData)->name;
}

void *fakeCreate(obs_data_t *, obs_encoder_t *)
{
    // libobs takes a null return as a failed creation, so even an encoder without state hands back
    // something; fakeDestroy frees it as the same type.
    return new int(0);
}

void fakeDestroy(void *data)
{
    delete static_cast<int *>(data);
}

bool fakeEncode(void *, encoder_frame *, encoder_packet *, bool *received)
{
    *received = false;
    return true;
}

size_t fakeFrameSize(void *)
{
    return 1024;
}

obs_properties_t *fakeProperties(void *, void *typeData)
{
    const FakeEncoder *fake = fakeFor(typeData);
    obs_properties_t *props = obs_properties_create();
    obs_property_t *list =
        obs_properties_add_list(props, "bitrate", "Bitrate", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    for (int bitrate : fake->bitrates) {
        // Disabling goes by the index that comes back, not by the bitrate: for the 330 of
        // zaac_second it is 1.
        const size_t idx = obs_property_list_add_int(list, std::to_string(bitrate).c_str(), bitrate);
        for (int off : fake->disabled)
            if (off == bitrate)
                obs_property_list_item_disable(list, idx, true);
    }
    return props;
}

// An encoder whose bitrates follow the sample rate, like the real ones.
bool rateModified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    obs_property_t *bitrate = obs_properties_get(props, "bitrate");
    // Clear first, or the value for the former rate would stay beside the new one.
    obs_property_list_clear(bitrate);
    const long long rate = obs_data_get_int(settings, "samplerate");
    // Two values that no other encoder here offers, so a 44 or 40 in the map tells which rate was
    // applied.
    const int value = rate == 44100 ? 44 : 40;
    obs_property_list_add_int(bitrate, std::to_string(value).c_str(), value);
    return true;
}

obs_properties_t *rateProperties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *rate =
        obs_properties_add_list(props, "samplerate", "Rate", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(rate, "44100", 44100);
    obs_property_list_add_int(rate, "48000", 48000);
    obs_property_set_modified_callback(rate, rateModified);
    obs_property_t *bitrate =
        obs_properties_add_list(props, "bitrate", "Bitrate", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(bitrate, "40", 40);
    return props;
}

void rateDefaults(obs_data_t *settings)
{
    // Not the 44100 of the test's configuration, so 44 appears only when that configuration is
    // read.
    obs_data_set_default_int(settings, "samplerate", 48000);
}

const char *rateName(void *)
{
    return "Rate AAC";
}

// A range property: CoreAudio_AAC offers 128 only.
obs_properties_t *rangeProperties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_int(props, "bitrate", "Bitrate", 128, 128, 64);
    return props;
}

const char *rangeName(void *)
{
    return "Core AAC";
}

void registerFake(const char *id, const char *codec, const char *(*name)(void *), void *typeData,
                  obs_properties_t *(*props)(void *), obs_properties_t *(*props2)(void *, void *),
                  void (*defaults)(obs_data_t *))
{
    // Zeroed, so callbacks not set below stay null. An encoder whose properties depend on its type
    // data passes props2, which gets that data; the others pass props and a null props2.
    obs_encoder_info info = {};
    info.id = id;
    info.type = OBS_ENCODER_AUDIO;
    info.codec = codec;
    info.get_name = name;
    info.create = fakeCreate;
    info.destroy = fakeDestroy;
    info.encode = fakeEncode;
    info.get_frame_size = fakeFrameSize;
    info.get_properties = props;
    info.get_properties2 = props2;
    info.get_defaults = defaults;
    info.type_data = typeData;
    obs_register_encoder(&info);
}

AacBitrateMap mapOf(std::initializer_list<int> bitrates)
{
    AacBitrateMap map;
    for (int bitrate : bitrates)
        map[bitrate] = "ffmpeg_aac";
    return map;
}

} // namespace

class TestAacMap : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> obs;
    QTemporaryDir tmp;
    config_t *config = nullptr;

    AacBitrateMap built(int channels, config_t *mainConfig)
    {
        AacBitrateMap map;
        aacmap::populate(map, channels, mainConfig);
        return map;
    }

private slots:
    void initTestCase()
    {
        // With our modules: the real AAC encoder takes part.
        obs = std::make_unique<ObsTestEnv>(ObsTestEnv::Video(), true);
        QVERIFY2(obs->ok(), qPrintable(obs->error()));
        // Registered in the order of the array, so zaac_second comes after zaac_first and takes
        // the shared 256. The cast only fits type_data's type; the callbacks just read the entry.
        for (const FakeEncoder &fake : fakes)
            registerFake(fake.id, fake.codec, fakeName, const_cast<FakeEncoder *>(&fake), nullptr,
                         fakeProperties, nullptr);
        registerFake("zaac_rate", "aac", rateName, nullptr, rateProperties, nullptr, rateDefaults);
        registerFake("CoreAudio_AAC", "aac", rangeName, nullptr, rangeProperties, nullptr, nullptr);

        QVERIFY(tmp.isValid());
        QCOMPARE(config_open(&config, tmp.filePath("basic.ini").toUtf8().constData(), CONFIG_OPEN_ALWAYS),
                 CONFIG_SUCCESS);
        config_set_default_uint(config, "Audio", "SampleRate", 44100);
    }

    void cleanupTestCase()
    {
        config_close(config);
        obs.reset();
    }

    void closest_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("expected");
        const QList<int> common{64, 96, 128, 160, 192, 256, 320};
        QTest::newRow("exact") << common << 128 << 128;
        // 128 wins although 96 is nearer, 4 away against 28.
        QTest::newRow("prefers above") << common << 100 << 128;
        QTest::newRow("below all") << common << 20 << 64;
        QTest::newRow("above all") << common << 400 << 320;
        // Keys from 10000 up count as no bitrate in these rows, so 12000 falls back to 128 even
        // when asked for by its own number.
        QTest::newRow("sentinel never exact") << QList<int>{128, 12000} << 12000 << 128;
        QTest::newRow("sentinel never above") << QList<int>{128, 12000} << 11000 << 128;
        // With its one key left out the map is as good as empty, which gives the default of 192.
        QTest::newRow("at sentinel") << QList<int>{10000} << 10000 << 192;
        QTest::newRow("empty") << QList<int>{} << 160 << 192;
        QTest::newRow("150 between 128 and 160") << QList<int>{128, 160} << 150 << 160;
        QTest::newRow("150 above 96 and 128") << QList<int>{96, 128} << 150 << 128;
        // A key of 0 is not taken as the nearest below, so 50 also ends at the default of 192.
        QTest::newRow("zero is no lower neighbour") << QList<int>{0} << 50 << 192;
    }

    void closest()
    {
        QFETCH(QList<int>, keys);
        QFETCH(int, request);
        QFETCH(int, expected);
        AacBitrateMap map;
        for (int key : keys)
            map[key] = "ffmpeg_aac";
        QCOMPARE(aacmap::closestBitrate(map, request), expected);
    }

    void rangeProperty_data()
    {
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("step");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("32 to 320 by 32") << 32 << 320 << 32 << QList<int>{32, 64, 96, 128, 160, 192, 224, 256, 288, 320};
        // After 192 the next would be 256, past 200, and the maximum itself is not added.
        QTest::newRow("max off the step") << 64 << 200 << 64 << QList<int>{64, 128, 192};
        // A step of 0 or less would never reach the maximum, so only the minimum is taken.
        QTest::newRow("zero step ends") << 96 << 320 << 0 << QList<int>{96};
        QTest::newRow("negative step ends") << 96 << 320 << -32 << QList<int>{96};
    }

    void rangeProperty()
    {
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(int, step);
        QFETCH(QList<int>, expected);
        obs_properties_t *props = obs_properties_create();
        obs_property_t *p = obs_properties_add_int(props, "bitrate", "Bitrate", min, max, step);
        AacBitrateMap map;
        aacmap::addRangeBitrates(map, p, "ffmpeg_aac");
        obs_properties_destroy(props);
        QList<int> keys;
        for (const auto &entry : map)
            keys << entry.first;
        QCOMPARE(keys, expected);
    }

    void listProperty()
    {
        obs_properties_t *props = obs_properties_create();
        obs_property_t *ints =
            obs_properties_add_list(props, "bitrate", "Bitrate", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
        obs_property_list_add_int(ints, "64", 64);
        const size_t off = obs_property_list_add_int(ints, "96", 96);
        obs_property_list_add_int(ints, "128", 128);
        obs_property_list_item_disable(ints, off, true);
        obs_property_t *texts =
            obs_properties_add_list(props, "other", "Other", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
        // A list of strings is passed over, even when the text reads as a bitrate: taken, it would
        // put mf_aac at 128 and fail the comparison.
        obs_property_list_add_string(texts, "128", "128");

        AacBitrateMap map;
        aacmap::addListBitrates(map, ints, "ffmpeg_aac");
        aacmap::addListBitrates(map, texts, "mf_aac");
        obs_properties_destroy(props);
        QCOMPARE(map, mapOf({64, 128}));
    }

    // The build's order decides which encoder serves a bitrate offered twice:
    // ffmpeg_aac first, then enumerated AAC encoders (later ones win), then
    // mf_aac, libfdk_aac and CoreAudio_AAC. Other codecs take no part.
    void buildOrder()
    {
        // Ours names its codec in lower case.
        QCOMPARE(QString(obs_get_encoder_codec("ffmpeg_aac")), QString("aac"));
        // Shared bitrates show the order: 256 is offered by zaac_first and zaac_second and goes to
        // the later one, 128 by zaac_first, mf_aac and CoreAudio_AAC and goes to the last. Missing
        // are 136, which only the Opus encoder has, and 330, which is disabled.
        const AacBitrateMap map = built(2, config);
        const char *ours = "ffmpeg_aac";
        const AacBitrateMap expected{
            {32, ours},          {44, "zaac_rate"},  {48, ours},  {64, ours},          {80, ours},
            {96, "zaac_first"},  {112, ours},        {128, "CoreAudio_AAC"},            {160, "mf_aac"},
            {192, ours},         {224, ours},        {256, "zaac_second"},              {288, ours},
            {320, ours}};
        // With equal sizes and each expected key found below, no extra bitrate can hide.
        QCOMPARE(map.size(), expected.size());
        for (const auto &entry : expected) {
            QVERIFY2(map.count(entry.first), qPrintable(QString::number(entry.first)));
            QCOMPARE(QString(map.at(entry.first)), QString(entry.second));
        }
    }

    // mf_aac is left out for three channels and more.
    void multiChannelSkipsMfAac()
    {
        // Without mf_aac, 160 stays with ffmpeg_aac, while 128 still goes to CoreAudio_AAC, which
        // comes later in the order.
        const AacBitrateMap six = built(6, config);
        QCOMPARE(QString(six.at(160)), QString("ffmpeg_aac"));
        QCOMPARE(QString(six.at(128)), QString("CoreAudio_AAC"));
        const AacBitrateMap mono = built(1, config);
        QCOMPARE(QString(mono.at(160)), QString("mf_aac"));
    }

    // The main window's sample rate shapes the choices; without it the
    // encoder keeps the choices it first described.
    void sampleRate()
    {
        const AacBitrateMap withConfig = built(2, config);
        // zaac_rate offers 44 for the configured 44100 and 40 otherwise, not both, since its list
        // is cleared on each change.
        QVERIFY(withConfig.count(44));
        QVERIFY(!withConfig.count(40));
        const AacBitrateMap without = built(2, nullptr);
        QVERIFY(without.count(40));
        QVERIFY(!without.count(44));
    }

    void speakerChannels()
    {
        QCOMPARE(aacmap::channelsOf(SPEAKERS_UNKNOWN), 0);
        QCOMPARE(aacmap::channelsOf(SPEAKERS_MONO), 1);
        QCOMPARE(aacmap::channelsOf(SPEAKERS_STEREO), 2);
        QCOMPARE(aacmap::channelsOf(SPEAKERS_2POINT1), 3);
        QCOMPARE(aacmap::channelsOf(SPEAKERS_5POINT1), 6);
        // 7 is no speaker layout of libobs, so it counts as unknown.
        QCOMPARE(aacmap::channelsOf(7), 0);
        QCOMPARE(aacmap::channelsOf(SPEAKERS_7POINT1), 8);
    }

    void mappingLogText()
    {
        const AacBitrateMap map{{96, "zaac_first"}, {256, "zaac_second"}};
        // The bitrate is padded to three places, so 96 lines up with 256. The quoted name is the
        // one the encoder was registered with, so initTestCase must have run.
        QCOMPARE(QString::fromStdString(aacmap::mappingText(map)),
                 QString("\n\t 96 kbit/s: 'First AAC' (zaac_first)\n\t256 kbit/s: 'Second AAC' (zaac_second)"));
    }

    // The process-wide map is built once, with the registered main window's
    // configuration, and answers both questions.
    void processMap()
    {
        // Must come before the first lookup, which builds the map for good; without it zaac_rate
        // would give 40 and the lookup of 44 below would fail.
        setAacMapMainConfig(config);
        QCOMPARE(closestAacBitrate(150), 160);
        QCOMPARE(QString(aacEncoderForBitrate(128)), QString("CoreAudio_AAC"));
        QCOMPARE(QString(aacEncoderForBitrate(44)), QString("zaac_rate"));
        // Only closestAacBitrate looks for a neighbour; this lookup wants the exact bitrate.
        QVERIFY(!aacEncoderForBitrate(150));
        QCOMPARE(closestAacBitrate(1000), 320);
        QCOMPARE(QString(aacEncoderForBitrate(320)), QString("ffmpeg_aac"));
        clearAacMapMainConfig(config);
        // Built already: the configuration is no longer read.
        QCOMPARE(aacBitrateMap().size(), size_t(14));
    }
};

QTEST_GUILESS_MAIN(TestAacMap)
#include "test_aac_map.moc"
