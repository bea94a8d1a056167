// Problem codes, line origins and codec names. Log lines are written as the log
// handler stores them: the library's message without its console's module prefix.
#include "failures.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

TEST(ProblemOf, StatusFirstThenPhraseRulesInOrder) {
    const char *const T = "connection timed out";  // decides whenever a status is passed over
    const std::pair<std::vector<const char *>, const char *> cases[] = {
        // statuses and the edges of 400..599; outside it the phrase decides
        {{"HTTP 400 x"}, "unavailable"}, {{"HTTP 401 x"}, "accessDenied"}, {{"HTTP 404 x"}, "notFound"},
        {{"HTTP 408 x"}, "timedOut"}, {{"HTTP 410 x"}, "notFound"}, {{"HTTP 429 x"}, "connectionLimit"},
        {{"HTTP 451 x"}, "geoBlocked"}, {{"HTTP 499 x"}, "unavailable"}, {{"HTTP 500 x"}, "serverError"},
        {{"HTTP 509 x"}, "connectionLimit"}, {{"HTTP 599 x"}, "serverError"}, {{"HTTP 399 x", T}, "timedOut"},
        {{"HTTP 600 x", T}, "timedOut"}, {{"HTTP 4294967700 x", T}, "timedOut"}, {{"HTTP -404 x", T}, "timedOut"},
        // the number after "HTTP ", as strtol reads it, within its own line; the first status outranks all
        {{"HTTP \t+0404.5"}, "notFound"}, {{"HTTP 403abc"}, "accessDenied"}, {{"HTTPS 404"}, "unavailable"},
        {{"HTTP HTTP 404 x"}, "notFound"}, {{"HTTP 200 OK, then HTTP 403 x"}, "accessDenied"},
        {{"HTTP 200 OK", "HTTP 403 x"}, "accessDenied"}, {{"cut after HTTP ", "404 bytes lost"}, "unavailable"},
        {{"HTTP 503 x", "HTTP 404 x"}, "serverError"}, {{"Forbidden", "HTTP 404 x"}, "notFound"},
        // each rule, then earlier rules beat later ones whatever the line order
        {{"no suitable demux"}, "unrecognized"}, {{"(Permission denied)"}, "accessDenied"}, {{"mbedTLSv3"}, "insecure"},
        {{"No such file"}, "notFound"}, {{"read timeout"}, "timedOut"}, {{"out of memory"}, "outOfMemory"},
        {{"Name or service not known"}, "unreachable"}, {{"Forbidden", "no suitable demux"}, "unrecognized"},
        {{"Permission denied: not found"}, "accessDenied"}, {{"TLS not found"}, "notFound"}, {{"TLS timeout"}, "insecure"},
        {{"cannot connect: timeout"}, "timedOut"}, {{"out of memory", "Connection refused"}, "unreachable"},
        // case-sensitive, and nothing matching is unavailable
        {{"http 404 x", "HTTP/1.1 404 Not Found", "forbidden", "Timed Out", "Out of memory", ""}, "unavailable"},
    };
    for (const auto &[lines, problem] : cases)
        EXPECT_STREQ(problem_name(problem_of(lines.data(), int(lines.size()))), problem) << lines[0];
    const char *ring[] = {"a", "Forbidden", "HTTP 404 x"};  // only the stored lines are read
    EXPECT_STREQ(problem_name(problem_of(ring, 2)), "accessDenied");
}

// Only lines about the media may decide a problem; the video output's tries of
// formats are told apart. A TLS line carrying errno text is no missing file.
TEST(LineOrigin, ObjectTypeDecides) {
    const std::tuple<const char *, const char *, int, int> cases[] = {  // object, message, media?, negotiation?
        {"audio output", "Connection refused", 0, 0}, {"tls client", "No such file or directory", 0, 0},
        {"tls client", "TLS error", 1, 0}, {"tls client", "Certificate expired", 1, 0}, {"input", "x", 1, 0},
        {"packetizer", "x", 1, 0}, {"decoder", "failed to create video output", 0, 1}, {"decoder", "other", 1, 0},
        {"filter", "x", 0, 1}, {"vout display", "x", 0, 1}, {"main", "x", 0, 0}, {nullptr, "x", 1, 0},
    };
    for (const auto &[object, message, media, negotiation] : cases)
        EXPECT_EQ(std::pair(media_line(object, message), negotiation_line(object, message)), std::pair(media, negotiation));
}

// The recogniser's FourCC feeds codec_name, as the log handler chains them.
TEST(CodecName, UnsupportedLineToReadableName) {
    const std::tuple<const char *, int, unsigned long, const char *> cases[] = {  // line, recognised, size, name
        {"Codec `h264' (H264) is not supported.", 1, 16, "H.264"}, {"Codec `a52 ' (A52)", 1, 16, "AC-3"},
        {"Codec `vorb", 1, 16, "Vorbis"}, {"Codec `eac3'", 1, 6, "E-AC-"}, {"Codec `eac3'", 1, 1, ""},
        {"Codec `H264'", 1, 16, "H264"}, {"Codec `mp3 '", 1, 16, "mp3"}, {"Codec `a  b'", 1, 16, "a  b"},
        {"Codec `    '", 1, 16, ""}, {"Codec `XVID'", 1, 4, "XVI"}, {"Codec `ab c'", 1, 4, "ab"},
        {"Codec `ab' (x)", 1, 16, "ab'"}, {"Codec `abc", 0, 16, "ZZZZ"}, {"codec `XVID'", 0, 16, "ZZZZ"},
        {"x: Codec `XVID'", 0, 16, "ZZZZ"},  // unrecognised: fourcc untouched
    };
    for (const auto &[line, ok, size, expected] : cases) {
        char fourcc[6] = "ZZZZZ", name[17] = "################";
        EXPECT_EQ(unsupported_codec(line, fourcc), ok) << line;
        EXPECT_EQ(std::string(fourcc), ok ? std::string(line + 7, 4) : "ZZZZZ") << line;
        codec_name(fourcc, name, size);
        EXPECT_STREQ(name, expected) << line;
    }
    char dst[8] = "Z";
    const char xvid[4] = {'X', 'V', 'I', 'D'};  // unterminated: only four bytes are read
    codec_name("hevc", dst, 0);                 // no room even for the NUL
    codec_name(nullptr, nullptr, 4);
    EXPECT_EQ(dst[0], 'Z');
    for (auto [fourcc, name] : {std::pair{"dts", "dts"}, {nullptr, ""}, {xvid, "XVID"}}) {
        codec_name(fourcc, dst, sizeof dst);  // a NUL ends a FourCC early
        EXPECT_STREQ(dst, name);
    }
}

// A password in any word of a line is masked, wherever the library quotes the
// location; a user without a password, and text without user information, stay.
TEST(MaskSecrets, PasswordsBeforeTheLastAtOfAWord) {
    const std::tuple<std::string, unsigned long, std::string> cases[] = {  // text, size, masked
        {"VLC is unable to open the MRL 'http://user:pw@127.0.0.1:80/a.mp4'.", 99,
         "VLC is unable to open the MRL 'http://user:***@127.0.0.1:80/a.mp4'."},
        {"location='u:p@h:1/x' file=`https://a:b@c/d'", 99, "location='u:***@h:1/x' file=`https://a:***@c/d'"},
        {"http://u:p@ss@host/x http://u:@h", 99, "http://u:***@host/x http://u:***@h"},
        {"http://u:p%40s;s@h/?q=a:b", 99, "http://u:***@h/?q=a:b"},
        {"http://user@h:80/x, a:b, mail@x", 99, "http://user@h:80/x, a:b, mail@x"},
        {std::string("a:b@c\0d:e@f", 11), 99, std::string("a:***@c\0d:***@f", 15)},
        {"http://user:secret@h", 13, "http://user:"}, {"http://user:secret@h", 15, "http://user:**"},
        {"", 99, ""}, {"x", 1, ""},
    };
    for (const auto &[text, size, masked] : cases) {
        char dst[100];
        unsigned long n = mask_secrets(text.data(), text.size(), dst, size);
        EXPECT_EQ(std::string(dst, n), masked) << text;
        EXPECT_EQ(dst[n], 0);
    }
    EXPECT_EQ(mask_secrets("a:b@c", 5, nullptr, 9), 0u);
}
