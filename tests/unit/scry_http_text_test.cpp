/*
 * Exercises the HTTP text helpers in Scry::HttpText with table-driven gtest cases. Header names
 * are normalized to dashed title case, server-array keys are mapped to request header names, and
 * raw header lines and Set-Cookie values are split into a name and a value. Content-Length text is
 * parsed to a 64-bit integer, and compressed bodies are decoded under a size cap. Each
 * parameterized suite pairs an input with its expected output, and a std::nullopt expectation
 * marks input the parser must reject. Compressed bodies are produced here with zlib, so decoding
 * is checked against what zlib itself wrote.
 */
#include "scry/scry_http_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "param_names.h"

namespace {

using namespace Scry::HttpText;

// One expected normalization: underscores become dashes and each dash-separated word is
// capitalized, so "ACCEPT_LANGUAGE" gives "Accept-Language". A leading underscore gives "-X",
// doubled underscores keep two dashes, and an empty name stays empty.
struct NameCase {
    const char* given;
    const char* normalized;
};
// gtest calls this overload to print a parameter in failure messages, so a failing case is shown
// by its input text through paramLabel instead of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << paramLabel(c.given);
}
class HeaderNames : public testing::TestWithParam<NameCase> {};
TEST_P(HeaderNames, Normalized) {
    EXPECT_EQ(normalizeHeaderName(GetParam().given), GetParam().normalized);
}
INSTANTIATE_TEST_SUITE_P(Scry, HeaderNames,
                         testing::Values(NameCase{"ACCEPT_LANGUAGE", "Accept-Language"},
                                         NameCase{"CONTENT_TYPE", "Content-Type"},
                                         NameCase{"accept-language", "Accept-Language"},
                                         NameCase{"X__A", "X--A"}, NameCase{"_x", "-X"}, NameCase{"", ""},
                                         NameCase{"SCRYTOK", "Scrytok"},
                                         NameCase{"scry-disable", "Scry-Disable"}));

// Only keys with the case-sensitive "HTTP_" prefix (stripped) and the two CONTENT_ keys count as
// headers. So "http_host" and REQUEST_METHOD give nullopt, while a bare "HTTP_" gives an empty
// name rather than none.
TEST(RequestHeaderNames, OnlyHeadersOfTheServerArray) {
    EXPECT_EQ(requestHeaderName("HTTP_HOST"), "HOST");
    EXPECT_EQ(requestHeaderName("CONTENT_TYPE"), "CONTENT_TYPE");
    EXPECT_EQ(requestHeaderName("CONTENT_LENGTH"), "CONTENT_LENGTH");
    EXPECT_EQ(requestHeaderName("HTTP_"), "");
    EXPECT_FALSE(requestHeaderName("REQUEST_METHOD"));
    EXPECT_FALSE(requestHeaderName("http_host"));
}

// A nullopt name marks a line that must be rejected; otherwise the expected name is lowercased and
// the value is trimmed of spaces, tabs and the CR LF ending.
struct LineCase {
    const char* line;
    std::optional<std::string> name;
    const char* value;
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << paramLabel(c.line);
}
class HeaderLines : public testing::TestWithParam<LineCase> {};
TEST_P(HeaderLines, Parsed) {
    const auto header = parseHeaderLine(GetParam().line);
    // Asserted rather than expected, because the dereferences below would be undefined if the
    // parser returned nothing.
    ASSERT_EQ(header.has_value(), GetParam().name.has_value());
    if (!header) return;
    EXPECT_EQ(header->name, *GetParam().name);
    EXPECT_EQ(header->value, GetParam().value);
}
// The line splits at the first colon only, so "a:b:c" stays whole as the value. A line with no
// colon, or whose name is empty after trimming blanks, is rejected.
INSTANTIATE_TEST_SUITE_P(Scry, HeaderLines,
                         testing::Values(LineCase{"Content-Type: text/html", "content-type", "text/html"},
                                         LineCase{" X-A \t:\t 1 \r\n", "x-a", "1"},
                                         LineCase{"X-Empty:", "x-empty", ""},
                                         LineCase{"X-Colons: a:b:c", "x-colons", "a:b:c"},
                                         LineCase{"no colon", std::nullopt, ""},
                                         LineCase{" \t: value", std::nullopt, ""},
                                         LineCase{"", std::nullopt, ""}, LineCase{":", std::nullopt, ""}));

// Only the first name=value pair counts. Its value is kept verbatim, so "%20" is not decoded, and
// attributes after the first semicolon are ignored.
struct CookieCase {
    const char* value;
    std::optional<std::string> name;
    const char* cookie;
};
void PrintTo(const CookieCase& c, std::ostream* os) {
    *os << paramLabel(c.value);
}
class SetCookies : public testing::TestWithParam<CookieCase> {};
TEST_P(SetCookies, Parsed) {
    const auto cookie = parseSetCookie(GetParam().value);
    ASSERT_EQ(cookie.has_value(), GetParam().name.has_value());
    if (!cookie) return;
    EXPECT_EQ(cookie->name, *GetParam().name);
    EXPECT_EQ(cookie->value, GetParam().cookie);
}
// The value runs from the first '=' to the first ';', so "a=b=c" gives "b=c". An empty name, or a
// first segment without '=', rejects the whole value even when a valid pair follows it.
INSTANTIATE_TEST_SUITE_P(
    Scry, SetCookies,
    testing::Values(CookieCase{"a=b", "a", "b"}, CookieCase{"a=b; Path=/; HttpOnly", "a", "b"},
                    CookieCase{" a = b ;x=y", "a", "b"}, CookieCase{"a=", "a", ""},
                    CookieCase{"a=b=c", "a", "b=c"}, CookieCase{"a=%20", "a", "%20"},
                    CookieCase{"", std::nullopt, ""}, CookieCase{";a=b", std::nullopt, ""},
                    CookieCase{"novalue; a=b", std::nullopt, ""}, CookieCase{"=b", std::nullopt, ""}));

// length is nullopt where the text must be refused.
struct LengthCase {
    const char* text;
    std::optional<int64_t> length;
};
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << paramLabel(c.text);
}
class ContentLengths : public testing::TestWithParam<LengthCase> {};
TEST_P(ContentLengths, Parsed) {
    EXPECT_EQ(parseContentLength(GetParam().text), GetParam().length);
}
// Leading blanks and one sign are accepted. Trailing blanks, a second sign, hex and digits past
// the int64 range are refused. INT64_MAX and INT64_MIN parse exactly, while one past the maximum
// fails instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Scry, ContentLengths,
                         testing::Values(LengthCase{"42", 42}, LengthCase{" 42", 42}, LengthCase{"\t+42", 42},
                                         LengthCase{"-5", -5}, LengthCase{"0", 0},
                                         LengthCase{"9223372036854775807", INT64_MAX},
                                         LengthCase{"-9223372036854775808", INT64_MIN},
                                         LengthCase{"9223372036854775808", std::nullopt},
                                         LengthCase{"42 ", std::nullopt}, LengthCase{"4x2", std::nullopt},
                                         LengthCase{"", std::nullopt}, LengthCase{" ", std::nullopt},
                                         LengthCase{"+", std::nullopt}, LengthCase{"-", std::nullopt},
                                         LengthCase{"+-1", std::nullopt}, LengthCase{"--1", std::nullopt},
                                         LengthCase{"0x10", std::nullopt}));

// `text` compressed with a gzip header (`gzip`) or a zlib one.
std::string compressed(const std::string& text, bool gzip) {
    // Value-initialized so that zalloc, zfree and opaque are null, which makes zlib use its
    // default allocator.
    z_stream stream{};
    constexpr int kLargestWindow = 15;
    constexpr int kGzipHeader = 16;
    // A windowBits value of 15 picks the largest window with a zlib wrapper. Adding 16 makes
    // deflate write a gzip header and trailer instead, which is how one helper yields both
    // formats; 8 is zlib's default memLevel.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                           kLargestWindow + (gzip ? kGzipHeader : 0), 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives the worst-case output size for these settings, so the single Z_FINISH
    // call below cannot run out of room; the extra 32 bytes are further slack.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END confirms that all input was consumed and the trailer written in this one call,
    // so resizing to total_out leaves exactly the compressed bytes.
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Two thousand rows make the compressed stream long enough that its first half still decodes to a
// non-empty prefix of the page.
TEST(ContentEncodings, CompressedBodiesDecodeAsWritten) {
    std::string page;
    for (int i = 0; i < 2000; ++i)
        page += "<p>row " + std::to_string(i) + "</p>\n";
    const std::string gzip = compressed(page, true);
    const std::string zlib = compressed(page, false);
    // The 1 MiB cap (1 << 20) is far above the page size, so the whole page comes back.
    EXPECT_EQ(decodeContentEncoding("gzip", gzip, 1 << 20), page);
    // The encoding name is matched after trimming and ignoring case, and the "x-gzip" alias counts
    // as gzip.
    EXPECT_EQ(decodeContentEncoding(" X-GZIP ", gzip, 1 << 20), page);
    EXPECT_EQ(decodeContentEncoding("deflate", zlib, 1 << 20), page);
    // Capped, and cut short: as far as it goes.
    EXPECT_EQ(decodeContentEncoding("gzip", gzip, 100), page.substr(0, 100));
    // A truncated stream yields the part it could decode, checked as a non-empty prefix of the
    // page, rather than nullopt.
    const auto cut = decodeContentEncoding("gzip", gzip.substr(0, gzip.size() / 2), 1 << 20);
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(cut->empty());
    EXPECT_TRUE(page.starts_with(*cut));
    // Not compressed, or compressed otherwise: reported as sent.
    EXPECT_EQ(decodeContentEncoding("gzip", "<html>plain</html>", 1 << 20), std::nullopt);
    EXPECT_EQ(decodeContentEncoding("br", gzip, 1 << 20), std::nullopt);
    EXPECT_EQ(decodeContentEncoding("identity", page, 1 << 20), std::nullopt);
}

}  // namespace
