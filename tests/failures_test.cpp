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
    int sound = sound_output_line(object, text), found = debug_word(object, fmt);
    if (word_table[w].level < LIBVLC_WARNING)
        return found == w ? "found" : found == WORD_MODULE_MADE ? "module" : "";
    if (word_table[w].reader != READ_BY_LOGS)
        return word_table[w].reader == READ_BY_FAILURES ? problem_name(problem_of(&text, 1)) : "";
    return sound ? (sound == 2 ? "sound failed" : "sound") : unsupported_codec(object, text, fourcc) ? fourcc
           : negotiation_line(object, text) ? "negotiation" : media_line(object, text) ? "media" : "";
}

// Each row of the table with a line as libvlc 3.0.24 wrote it, what it says,
// and a near miss that does not say it. Not seen here, but as libvlc words
// them (older wordings, and lines a root test cannot provoke): the older HTTP
// access, an access demuxer, the pause at the end, the
// access and packetizer objects, the failure of a subtitle file, and the phrases no suitable demux,
// unidentified, could not identify, Permission denied, Unauthorized, not
// found, timed out, timeout, Network is unreachable and out of memory. A line is its format
// for the rows matched on it, else its text; a module line has both. What a
// line leaves unset is the row's, and what a near miss leaves unset the line's.
TEST(Words, EachRowHearsItsLineAndNotANearMiss) {
    const int D = LIBVLC_DEBUG, W = LIBVLC_WARNING, E = LIBVLC_ERROR;
    struct said { int level = -1; const char *object = nullptr, *line = nullptr, *text = nullptr; };
    const char *const MADE = "using %s module \"%s\"", *const CERT = "Certificate verification failure: The certificate is NOT trusted.";
    const struct { word w; said line; const char *says; said near; } cases[] = {
        {WORD_REDIRECT, {.line = "redirecting to: %s"}, "found", {.object = "input"}}, {WORD_MODULE_MADE, {.object = "stream", .line = MADE}, "found", {.line = "using %s module %s"}},
        {WORD_ICY_REDIRECT, {.line = "redirecting to: %s", .text = "redirecting to: icyx://127.0.0.1:8000/radio"}, "", {.text = "redirecting to: http://icyx/"}},
        {WORD_HTTPS_ACCESS, {.line = MADE, .text = "using access module \"access\""}, "module", {.text = "using access module \"accessx\""}},
        {WORD_HTTP_ACCESS, {.line = MADE, .text = "using access module \"http\""}, "module", {.object = "tls client"}},
        {WORD_OTHER_SOURCE, {.object = "stream", .line = MADE, .text = "using access module \"filesystem\""}, "module", {.text = "using stream_filter module \"prefetch\""}},
        {WORD_OTHER_SOURCE, {.object = "demux", .line = MADE, .text = "using access_demux module \"v4l2\""}, "module", {.text = "using demux module \"mp4\""}},
        {WORD_TS_DEMUX, {.line = MADE, .text = "using demux module \"ts\""}, "module", {.text = "using demux module \"tsx\""}},
        {WORD_REQUEST, {.line = "outgoing request:\n%.*s"}, "found", {.object = "tls client"}}, {WORD_RESPONSE, {.line = "incoming response:\n%.*s"}, "found", {.line = "incoming response: %s"}},
        {WORD_CONNECTION_FAILED, {.line = "connection failed"}, "found", {.level = E, .line = "HTTP connection failure"}},
        {WORD_CONNECTION_FAILED, {.level = E, .line = "connection failed: Connection refused"}, "found", {.object = "demux"}},
        {WORD_CANNOT_SEEK, {.line = "cannot seek (to offset 306064)"}, "", {.level = W}}, {WORD_END_OF_STREAM, {.line = "end of stream"}, "found", {.object = "demux"}},
        {WORD_TRACK_STARVED, {.line = "track[0x2] will be disabled (eof?): Failed to read 175 bytes sample at 306064"}, "", {.line = "track[0x2] will be disabled"}},
        {WORD_GARBAGE, {.line = "garbage at input from 509, trying to resync..."}, "", {.level = D}},
        {WORD_NOT_LIKE, {.line = "this does not look like an MPEG PS stream, continuing anyway"}, "", {.line = "this doesn't seem to be a vobsub file"}},
        {WORD_PLAYLIST_UPDATED, {.line = "Updated playlist ID %s, after %lds"}, "found", {.object = "stream"}},
        {WORD_SLAVE_LOADING, {.line = "loading %s slave: %s (forced: %d)"}, "found", {.line = "loading spu-es slave: %s"}},
        {WORD_SLAVE_FAILED, {.line = "failed to add %s as slave"}, "", {.level = D}},
        {WORD_DEMUX_MADE, {.line = MADE, .text = "using demux module \"subtitle\""}, "module", {.text = "using packetizer module \"copy\""}},
        {WORD_DECODER_WAIT_DONE, {.line = "Decoder wait done in %d ms"}, "found", {.line = "Decoder wait done in 35 ms"}},
        {WORD_PAUSED_AT_EOF, {.line = "pausing at EOF (pause after each)"}, "found", {.line = "pausing at EOF"}}, {WORD_INPUT_EOF, {.line = "EOF reached"}, "found", {.object = "demux"}},
        {WORD_KEY_FRAME, {.line = "seeking with %ldms %s"}, "found", {.object = "input"}},
        {WORD_EDIT_SHIFT, {.line = "elst (%d) gives %ldms (movie)-> %ldms (track)"}, "found", {.line = "elst old=%d new=%u"}}, {WORD_FROM_INPUT, {.line = "Your input can't be opened"}, "media", {.level = W}},
        {WORD_FROM_STREAM, {.line = "cannot pre fill buffer"}, "media", {.object = "stream_directory"}}, {WORD_FROM_DEMUX, {.line = "cannot peek"}, "media", {.object = "demux meta"}},
        {WORD_FROM_DECODER, {.line = "Codec not supported"}, "media", {.level = W}}, {WORD_FROM_ACCESS, {.line = "x"}, "media", {.object = "access_demux"}},
        {WORD_FROM_PACKETIZER, {.line = "x"}, "media", {.object = "packetize"}}, {WORD_TLS, {.line = "TLS session handshake error"}, "media", {.line = "connection error: No such file or directory"}},
        {WORD_TLS_CERTIFICATE, {.line = CERT}, "media", {.level = D, .line = "no known certificates for 127.0.0.1"}},
        {WORD_TLS_CERTIFICATE_TITLE, {.line = "Certificate verification failure: x"}, "media", {.line = "CERTIFICATE"}},
        {WORD_FORMAT_FILTER, {.line = "Failed to create video converter"}, "negotiation", {.level = W}},
        {WORD_FORMAT_DISPLAY, {.line = "Failed to adapt decoder format to display"}, "negotiation", {.object = "vout"}},
        {WORD_FORMAT_OUTPUT, {.line = "video output creation failed"}, "negotiation", {.object = "video  output"}},
        {WORD_NO_VIDEO_OUTPUT, {.line = "failed to create video output"}, "negotiation", {.line = "failed to create video output "}},
        {WORD_SOUND_OUTPUT, {.line = "PulseAudio server connection failure: Connection refused"}, "sound", {.object = "audio filter"}},
        {WORD_SOUND_OUTPUT_FAILED, {.line = "Audio output failed"}, "sound failed", {.line = "Audio output failed."}},
        {WORD_NO_AUDIO_OUTPUT, {.line = "failed to create audio output"}, "sound failed", {.line = "failed to create audio output device"}},
        {WORD_UNSUPPORTED_CODEC, {.line = "Codec `ZZ9 ' (No description for this codec) is not supported."}, "ZZ9 ", {.line = "VLC could not decode the format \"ZZ9 \" (x)"}},
        {WORD_HTTP_STATUS, {.line = "HTTP 404 error"}, "notFound", {.line = "error: HTTP/1.1 404 Not Found"}},
        {WORD_FORBIDDEN, {.line = "error: HTTP/1.1 403 Forbidden"}, "accessDenied", {.line = "forbidden"}},
        {WORD_NO_DEMUX, {.line = "no suitable demux module for `file/x'"}, "unrecognized", {.line = "no demux"}},
        {WORD_UNIDENTIFIED, {.line = "unidentified stream"}, "unrecognized", {.line = "Unidentified"}},
        {WORD_NOT_IDENTIFIED, {.line = "could not identify"}, "unrecognized", {.line = "could not identity"}},
        {WORD_PERMISSION_DENIED, {.line = "cannot open file /x.mp4 (Permission denied)"}, "accessDenied", {.line = "permission denied"}},
        {WORD_UNAUTHORIZED, {.line = "error: HTTP/1.1 401 Unauthorized"}, "accessDenied", {.line = "authentication failed without realm"}},
        {WORD_NO_SUCH_FILE, {.line = "cannot open file /nonexistent/clip.mp4 (No such file or directory)"}, "notFound", {.line = "no such file"}},
        {WORD_NOT_FOUND, {.line = "x not found"}, "notFound", {.line = "error: HTTP/1.1 404 Not Found"}}, {WORD_TLS_PROBLEM, {.line = "TLS session handshake error"}, "insecure", {.line = "T L S"}},
        {WORD_CERTIFICATE_PROBLEM, {.line = CERT}, "insecure", {.line = "Certificate verification failure: %s"}}, {WORD_OUT_OF_MEMORY, {.line = "out of memory"}, "outOfMemory", {.line = "Out of memory"}},
        {WORD_TIMED_OUT, {.line = "connection timed out"}, "timedOut", {.line = "timed-out"}}, {WORD_TIMEOUT, {.line = "read timeout"}, "timedOut", {.line = "time out"}},
        {WORD_CONNECTION_REFUSED, {.line = "connection failed: Connection refused"}, "unreachable", {.line = "connection refused"}},
        {WORD_CANNOT_RESOLVE, {.line = "cannot resolve x.invalid port 80 : Name or service not known"}, "unreachable", {.line = "can't resolve"}},
        {WORD_UNKNOWN_NAME, {.line = "cannot resolve x.invalid: Name or service not known"}, "unreachable", {.line = "name or service not known"}},
        {WORD_CANNOT_CONNECT, {.line = "cannot connect to 127.0.0.1:1"}, "unreachable", {.line = "can not connect"}},
        {WORD_NETWORK_UNREACHABLE, {.line = "connection failed: Network is unreachable"}, "unreachable", {.line = "Network unreachable"}},
    };
    int seen[WORDS] = {};
    for (auto [w, l, what, near] : cases) {
        seen[w]++;
        l = {l.level < 0 ? word_table[w].level : l.level, l.object ? l.object : word_table[w].object, l.line, l.text ? l.text : l.line};
        near = {near.level < 0 ? l.level : near.level, near.object ? near.object : l.object, near.line ? near.line : l.line, near.text ? near.text : near.line ? near.line : l.text};
        EXPECT_EQ(std::tuple(heard(w, l.level, l.object, l.line, l.text), says(w, l.object, l.line, l.text), heard(w, near.level, near.object, near.line, near.text)),
                  std::tuple(true, what, false)) << w;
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
