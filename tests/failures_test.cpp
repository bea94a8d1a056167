// Problem codes, the library's words and codec names. Log lines are written as
// the log handler stores them: the library's message without its console's
// module prefix.
#include "failures.h"
#include "words.h"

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
        // earlier rules beat later ones whatever the line order (each rule alone: the words' table)
        {{"Forbidden", "no suitable demux"}, "unrecognized"}, {{"Permission denied: not found"}, "accessDenied"},
        {{"TLS not found"}, "notFound"}, {{"TLS timeout"}, "insecure"}, {{"mbedTLSv3"}, "insecure"},
        {{"cannot connect: timeout"}, "timedOut"}, {{"out of memory", "Connection refused"}, "unreachable"},
        // case-sensitive, and nothing matching is unavailable
        {{"http 404 x", "HTTP/1.1 404 Not Found", "forbidden", "Timed Out", "Out of memory", ""}, "unavailable"},
    };
    for (const auto &[lines, problem] : cases)
        EXPECT_STREQ(problem_name(problem_of(lines.data(), int(lines.size()))), problem) << lines[0];
    const char *ring[] = {"a", "Forbidden", "HTTP 404 x"};  // only the stored lines are read
    EXPECT_STREQ(problem_name(problem_of(ring, 2)), "accessDenied");
}

// What the table's reader makes of a line of row w: a problem, a line about
// the media, a try of the video format, the sound output, a codec; for a
// debug line, the row the log callback finds it by (before formatting it).
std::string says(word w, const char *object, const char *fmt, const char *text) {
    char fourcc[5] = "";
    if (word_table[w].level < LIBVLC_WARNING)
        return debug_word(object, fmt) == w ? "found" : debug_word(object, fmt) == WORD_MODULE_MADE ? "module" : "";
    if (word_table[w].reader == READ_BY_FAILURES)
        return problem_name(problem_of(&text, 1));
    if (word_table[w].reader == READ_BY_WATCH)
        return "";
    if (int sound = sound_output_line(object, text))
        return sound == 2 ? "sound failed" : "sound";
    return unsupported_codec(object, text, fourcc)  ? fourcc
           : negotiation_line(object, text) ? "negotiation"
           : media_line(object, text)       ? "media"
                                            : "";
}

// Each row of the table with a line as libvlc 3.0.24 wrote it (a * marks the
// few not seen here: older wordings, and lines a root test cannot provoke),
// what it says, and a near miss that does not say it.
TEST(Words, EachRowHearsItsLineAndNotANearMiss) {
    const int D = LIBVLC_DEBUG, W = LIBVLC_WARNING, E = LIBVLC_ERROR;
    struct said { int level; const char *object, *fmt, *text; };  // no text: it is the format
    const struct { word w; said line; const char *says; said near; } cases[] = {
        {WORD_REDIRECT, {D, "stream", "redirecting to: %s", "redirecting to: file:///dev/zero"}, "found", {D, "input", "redirecting to: %s", nullptr}},
        {WORD_MODULE_MADE, {D, "stream", "using %s module \"%s\"", "using access module \"filesystem\""}, "found", {D, "stream", "using %s module %s", nullptr}},
        {WORD_HTTPS_ACCESS, {D, "stream", "using %s module \"%s\"", "using access module \"access\""}, "module", {D, "stream", "using %s module \"%s\"", "using access module \"accessx\""}},
        {WORD_HTTP_ACCESS, {D, "stream", "using %s module \"%s\"", "using access module \"http\""}, "module", {D, "tls client", "using %s module \"%s\"", "using access module \"http\""}},  // *
        {WORD_OTHER_SOURCE, {D, "stream", "using %s module \"%s\"", "using access module \"filesystem\""}, "module", {D, "stream", "using %s module \"%s\"", "using stream_filter module \"prefetch\""}},
        {WORD_OTHER_SOURCE, {D, "demux", "using %s module \"%s\"", "using access_demux module \"v4l2\""}, "module", {D, "demux", "using %s module \"%s\"", "using demux module \"mp4\""}},  // *
        {WORD_REQUEST, {D, "stream", "outgoing request:\n%.*s", "outgoing request:\nGET /a.mp4 HTTP/1.1\r\nRange: bytes=212992-\r\n"}, "found", {D, "tls client", "outgoing request:\n%.*s", nullptr}},
        {WORD_RESPONSE, {D, "stream", "incoming response:\n%.*s", "incoming response:\nHTTP/1.1 206 Partial Content\r\n"}, "found", {D, "stream", "incoming response: %s", nullptr}},
        {WORD_CONNECTION_FAILED, {D, "stream", "connection failed", nullptr}, "found", {E, "stream", "HTTP connection failure", nullptr}},
        {WORD_CONNECTION_FAILED, {E, "stream", "connection failed: %s", "connection failed: Connection refused"}, "found", {E, "demux", "connection failed: %s", nullptr}},
        {WORD_CANNOT_SEEK, {E, "stream", "cannot seek (to offset %lu)", "cannot seek (to offset 306064)"}, "", {W, "stream", "cannot seek (to offset %lu)", nullptr}},
        {WORD_END_OF_STREAM, {D, "stream", "end of stream", nullptr}, "found", {D, "demux", "end of stream", nullptr}},
        {WORD_TRACK_STARVED, {W, "demux", "track[0x%x] will be disabled (eof?): Failed to read %d bytes sample at %lu", "track[0x2] will be disabled (eof?): Failed to read 175 bytes sample at 306064"}, "", {W, "demux", "track[0x%x] will be disabled", nullptr}},
        {WORD_GARBAGE, {W, "demux", "garbage at input from %lu, trying to resync...", "garbage at input from 509, trying to resync..."}, "", {D, "demux", "garbage at input from %lu, trying to resync...", nullptr}},
        {WORD_NOT_LIKE, {W, "demux", "this does not look like an MPEG PS stream, continuing anyway", nullptr}, "", {D, "demux", "this doesn't seem to be a vobsub file", nullptr}},
        {WORD_PLAYLIST_UPDATED, {D, "demux", "Updated playlist ID %s, after %lds", "Updated playlist ID http://127.0.0.1/live.m3u8, after 1s"}, "found", {D, "stream", "Updated playlist ID %s, after %lds", nullptr}},
        {WORD_VIDEO_PREROLL_END, {D, "decoder", "end of video preroll", nullptr}, "found", {D, "decoder", "end of audio preroll", nullptr}},  // *
        {WORD_FIRST_PICTURE, {D, "decoder", "Received first picture", nullptr}, "found", {D, "input", "Received first picture", nullptr}},
        {WORD_DECODER_WAIT_DONE, {D, "input", "Decoder wait done in %d ms", "Decoder wait done in 35 ms"}, "found", {D, "input", "Decoder wait done in 35 ms", nullptr}},
        {WORD_EOF_REACHED, {D, "input", "EOF reached", nullptr}, "found", {D, "demux", "EOF reached", nullptr}},
        {WORD_PAUSED_AT_EOF, {D, "input", "pausing at EOF (pause after each)", nullptr}, "found", {D, "input", "pausing at EOF", nullptr}},  // *
        {WORD_FROM_INPUT, {E, "input", "VLC is unable to open the MRL '%s'. Check the log for details.", "VLC is unable to open the MRL 'file:///x'. Check the log for details."}, "media", {W, "input", "x", nullptr}},
        {WORD_FROM_STREAM, {E, "stream", "cannot pre fill buffer", nullptr}, "media", {E, "stream_directory", "x", nullptr}},
        {WORD_FROM_ACCESS, {E, "access", "x", nullptr}, "media", {E, "access_demux", "x", nullptr}},  // *
        {WORD_FROM_DEMUX, {E, "demux", "cannot peek", nullptr}, "media", {E, "demux meta", "x", nullptr}},
        {WORD_FROM_DECODER, {E, "decoder", "Codec not supported", nullptr}, "media", {W, "decoder", "x", nullptr}},
        {WORD_FROM_PACKETIZER, {E, "packetizer", "x", nullptr}, "media", {E, nullptr, "x", nullptr}},  // *
        {WORD_TLS, {E, "tls client", "TLS session handshake error", nullptr}, "media", {E, "tls client", "connection error: No such file or directory", nullptr}},
        {WORD_TLS_CERTIFICATE, {E, "tls client", "Certificate verification failure: %s", "Certificate verification failure: The certificate is NOT trusted."}, "media", {D, "tls client", "no known certificates for %s", nullptr}},
        {WORD_TLS_CERTIFICATE_TITLE, {E, "tls client", "Certificate verification failure: %s", "Certificate verification failure: x"}, "media", {E, "tls client", "CERTIFICATE", nullptr}},
        {WORD_FORMAT_FILTER, {E, "filter", "Failed to create %s", "Failed to create video converter"}, "negotiation", {W, "filter", "x", nullptr}},
        {WORD_FORMAT_DISPLAY, {E, "vout display", "Failed to adapt decoder format to display", nullptr}, "negotiation", {E, "vout", "x", nullptr}},
        {WORD_FORMAT_OUTPUT, {E, "video output", "video output creation failed", nullptr}, "negotiation", {E, "video  output", "x", nullptr}},
        {WORD_NO_VIDEO_OUTPUT, {E, "decoder", "failed to create video output", nullptr}, "negotiation", {E, "decoder", "failed to create video output ", nullptr}},
        {WORD_SOUND_OUTPUT, {E, "audio output", "%s: %s", "PulseAudio server connection failure: Connection refused"}, "sound", {E, "audio filter", "x", nullptr}},
        {WORD_SOUND_OUTPUT_FAILED, {E, "audio output", "%s", "Audio output failed"}, "sound failed", {E, "audio output", "Audio output failed.", nullptr}},
        {WORD_NO_AUDIO_OUTPUT, {E, "decoder", "failed to create audio output", nullptr}, "sound failed", {E, "decoder", "failed to create audio output device", nullptr}},
        {WORD_UNSUPPORTED_CODEC, {E, "decoder", "Codec `%4.4s' (%s) is not supported.", "Codec `ZZ9 ' (No description for this codec) is not supported."}, "ZZ9 ", {E, "decoder", "VLC could not decode the format \"ZZ9 \" (x)", nullptr}},
        {WORD_HTTP_STATUS, {E, "stream", "HTTP %d error", "HTTP 404 error"}, "notFound", {E, "stream", "error: HTTP/1.1 404 Not Found", nullptr}},
        {WORD_NO_DEMUX, {E, "input", "no suitable demux module for `%s'", "no suitable demux module for `file/x'"}, "unrecognized", {E, "input", "no demux", nullptr}},  // *
        {WORD_UNIDENTIFIED, {E, "demux", "unidentified stream", nullptr}, "unrecognized", {E, "demux", "Unidentified", nullptr}},  // *
        {WORD_NOT_IDENTIFIED, {E, "demux", "could not identify the format", nullptr}, "unrecognized", {E, "demux", "could not identity", nullptr}},  // *
        {WORD_PERMISSION_DENIED, {E, "stream", "cannot open file %s (%s)", "cannot open file /x.mp4 (Permission denied)"}, "accessDenied", {E, "stream", "permission denied", nullptr}},  // *
        {WORD_UNAUTHORIZED, {E, "stream", "error: %s", "error: HTTP/1.1 401 Unauthorized"}, "accessDenied", {E, "stream", "authentication failed without realm", nullptr}},  // *
        {WORD_FORBIDDEN, {E, "stream", "error: %s", "error: HTTP/1.1 403 Forbidden"}, "accessDenied", {E, "stream", "forbidden", nullptr}},
        {WORD_NO_SUCH_FILE, {E, "stream", "cannot open file %s (%s)", "cannot open file /nonexistent/clip.mp4 (No such file or directory)"}, "notFound", {E, "stream", "no such file", nullptr}},
        {WORD_NOT_FOUND, {E, "stream", "%s", "x not found"}, "notFound", {E, "stream", "error: HTTP/1.1 404 Not Found", nullptr}},  // *
        {WORD_TLS_PROBLEM, {E, "tls client", "TLS session handshake error", nullptr}, "insecure", {E, "tls client", "T L S", nullptr}},
        {WORD_CERTIFICATE_PROBLEM, {E, "tls client", "Certificate verification failure: %s", "Certificate verification failure: The certificate is NOT trusted."}, "insecure", {E, "tls client", "Certificate verification failure: %s", nullptr}},
        {WORD_TIMED_OUT, {E, "stream", "connection timed out", nullptr}, "timedOut", {E, "stream", "timed-out", nullptr}},  // *
        {WORD_TIMEOUT, {E, "stream", "read timeout", nullptr}, "timedOut", {E, "stream", "time out", nullptr}},  // *
        {WORD_CONNECTION_REFUSED, {E, "stream", "connection failed: %s", "connection failed: Connection refused"}, "unreachable", {E, "stream", "connection refused", nullptr}},
        {WORD_CANNOT_RESOLVE, {E, "stream", "cannot resolve %s port %d : %s", "cannot resolve x.invalid port 80 : Temporary failure"}, "unreachable", {E, "stream", "can't resolve", nullptr}},  // *
        {WORD_UNKNOWN_NAME, {E, "stream", "%s", "Name or service not known"}, "unreachable", {E, "stream", "name or service not known", nullptr}},  // *
        {WORD_CANNOT_CONNECT, {E, "stream", "cannot connect to %s:%d", "cannot connect to 127.0.0.1:1"}, "unreachable", {E, "stream", "can not connect", nullptr}},
        {WORD_NETWORK_UNREACHABLE, {E, "stream", "%s", "connection failed: Network is unreachable"}, "unreachable", {E, "stream", "Network unreachable", nullptr}},  // *
        {WORD_OUT_OF_MEMORY, {E, "decoder", "out of memory", nullptr}, "outOfMemory", {E, "decoder", "Out of memory", nullptr}},  // *
    };
    int seen[WORDS] = {};
    for (const auto &[w, line, what, near] : cases) {
        seen[w]++;
        EXPECT_TRUE(heard(w, line.level, line.object, line.fmt, line.text)) << w;
        EXPECT_EQ(says(w, line.object, line.fmt, line.text ? line.text : line.fmt), what) << w;
        EXPECT_FALSE(heard(w, near.level, near.object, near.fmt, near.text)) << w;
    }
    for (int w = 0; w < WORDS; w++)
        EXPECT_GT(seen[w], 0) << "no line for row " << w;
    EXPECT_STREQ(word_rest(WORD_REDIRECT, "redirecting to: file:///dev/zero"), "file:///dev/zero");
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
        EXPECT_EQ(unsupported_codec("decoder", line, fourcc), ok) << line;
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
