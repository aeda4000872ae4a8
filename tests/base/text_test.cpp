// Quoting, formatting and time text: every message of the system is built
// from these, so each is checked against a table of expected texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/format.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "base/timetext.hpp"
#include "base/utf8.hpp"

using namespace tessaline::base;
using namespace std::chrono_literals;

TEST(Quote, Table) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"hello", R"("hello")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\t\r", R"("\n\t\r")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("\0", 1), R"("\x00")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        {"it's", R"("it's")"},
        {"héllo 世界", "\"héllo 世界\""},
        {"\U0001F600", "\"\U0001F600\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
        {"\xff", R"("\xff")"},                         // invalid byte
        {"a\xc3", R"("a\xc3")"},                       // truncated sequence
        {"\xc0\x80", R"("\xc0\x80")"},                 // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // above U+10FFFF
        {"\u00a0", R"("\u00a0")"},                     // no-break space is not printable
        {"\u00ad", R"("\u00ad")"},                     // soft hyphen (format character)
        {"\u200b", R"("\u200b")"},
        {"\u2028", R"("\u2028")"},
        {"\ue000", R"("\ue000")"},                     // private use
        {"\U000E0001", R"("\U000e0001")"},
        {"\U0010FFFF", R"("\U0010ffff")"},
        {"\u0085", R"("\u0085")"},                     // C1 control
    };
    // The expected text labels a failure because the input may hold control characters or broken
    // UTF-8.
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
    EXPECT_EQ(quoteRune(U'a'), "'a'");
    // With single quotes around the character, the apostrophe is what needs escaping; quote()
    // leaves it alone in "it's".
    EXPECT_EQ(quoteRune(U'\''), R"('\'')");
    EXPECT_EQ(quoteRune(U'\n'), R"('\n')");
}

TEST(Format, Verbs) {
    Error inner("boom");
    // Each format() call runs while the table is being built, before the first comparison. Width
    // includes the sign, so %05d of -42 gives "-0042", and %.3s counts characters, so "hél" is
    // kept whole although it takes four bytes. A missing or mismatched argument shows up in the
    // text, as in "%!d(MISSING)", instead of throwing.
    const struct {
        std::string got, want;
    } cases[] = {
        {format("%s and %v", "text", std::string("more")), "text and more"},
        {format("%q", "a \"b\""), R"("a \"b\"")"},
        {format("%d %d %d", 42, -7, uint64_t{18446744073709551615ULL}), "42 -7 18446744073709551615"},
        {format("[%5d|%-5d|%05d|%+d]", 42, 42, 42, 42), "[   42|42   |00042|+42]"},
        {format("%05d", -42), "-0042"},
        {format("%t %v", true, false), "true false"},
        {format("%x %X %x", 255, 255, "AB"), "ff FF 4142"},
        {format("%.2f %v %v", 3.14159, 1.5, 100.0), "3.14 1.5 100"},
        {format("%c%c", 'x', U'é'), "xé"},
        {format("%q", U'a'), "'a'"},
        {format("%v / %s", inner, inner), "boom / boom"},
        {format("%8s|%-8s|", "ab", "ab"), "      ab|ab      |"},
        {format("%.3s", "héllo"), "hél"},
        {format("100%%"), "100%"},
        {format("%d"), "%!d(MISSING)"},
        {format("%d", "text"), "%!d(text)"},
        {format("%v", Error()), "<nil>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errors, WrappingKeepsMessageAndKind) {
    Error inner("file does not exist", kNotExist);
    Error outer = errorf("home path invalid: %w", inner);
    EXPECT_EQ(outer.message(), "home path invalid: file does not exist");
    // The kind is found through the wrapped error. The second wrap below shows that the search
    // goes down more than one level.
    EXPECT_TRUE(outer.is(kNotExist));
    EXPECT_EQ(outer.cause().message(), "file does not exist");
    Error twice = errorf("admin API: %w", outer);
    EXPECT_TRUE(twice.is(kNotExist));
    EXPECT_FALSE(twice.is(kExist));

    // %v shows the text but does not wrap.
    Error flat = errorf("home path invalid: %v", inner);
    EXPECT_EQ(flat.message(), "home path invalid: file does not exist");
    EXPECT_FALSE(flat.is(kNotExist));

    // A default Error means success: it is false in a condition, has no text and matches no kind.
    Error ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.message(), "");
    EXPECT_FALSE(ok.is(kNotExist));
}

TEST(Errors, SystemErrorWording) {
    // The text for the error number is appended after a colon, so the caller supplies the
    // operation and address.
    Error listen = sysError("listen tcp " + joinHostPort("127.0.0.1", 2121) + ": bind", EADDRINUSE);
    EXPECT_EQ(listen.message(), "listen tcp 127.0.0.1:2121: bind: address already in use");
    EXPECT_TRUE(listen.is(kAddrInUse));
    // An IPv6 address is bracketed because its own colons would otherwise run into the port.
    EXPECT_EQ(joinHostPort("::1", 2222), "[::1]:2222");
    // The wording is fixed by this library and differs from the usual system text, "No such file
    // or directory".
    EXPECT_EQ(errnoError(ENOENT).message(), "file does not exist");
    EXPECT_TRUE(errnoError(ENOENT).is(kNotExist));
    EXPECT_EQ(errnoError(EEXIST).message(), "file already exists");
    EXPECT_TRUE(errnoError(EEXIST).is(kExist));
    EXPECT_EQ(errnoError(EACCES).message(), "permission denied");
    EXPECT_EQ(errnoError(ENOTDIR).message(), "not a directory");
    EXPECT_EQ(errClosedConnection().message(), "use of closed network connection");
    EXPECT_EQ(errFileClosed().message(), "file already closed");
}

TEST(Duration, Text) {
    // Below one second the text uses a single unit with a fraction. From there on it uses hours,
    // minutes and seconds, keeping zero parts after the first: 3723.5 s is 3600 + 120 + 3.5, so
    // "1h2m3.5s", and 2h is "2h0m0s". Hours do not roll over into days. INT64_MIN is listed
    // because it has no positive counterpart in 64 bits, so simply negating it would overflow.
    const struct {
        Duration d;
        std::string want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1µs"},
        {2200us, "2.2ms"},
        {152ms, "152ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {1s + 1ns, "1.000000001s"},
        {60s, "1m0s"},
        {3723500ms, "1h2m3.5s"},
        {2h, "2h0m0s"},
        {26h + 3s, "26h0m3s"},
        {-1500ms, "-1.5s"},
        {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
        {Duration(INT64_MAX), "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, Rounding) {
    // Halves round away from zero, so 1500ms gives 2s and -1500ms gives -2s. A step of zero
    // returns the value unchanged. INT64_MAX ends in .854775807 seconds and would round up past
    // the range, so it stays at the maximum.
    const struct {
        Duration d, m, want;
    } cases[] = {
        {1499ms, 1s, 1s},    {1500ms, 1s, 2s},        {-1500ms, 1s, -2s},
        {-1499ms, 1s, -1s},  {152400us, 1ms, 152ms},  {152500us, 1ms, 153ms},
        {7ms, 0ns, 7ms},     {Duration(INT64_MAX), 1s, Duration(INT64_MAX)},
    };
    for (const auto& c : cases) EXPECT_EQ(roundDuration(c.d, c.m), c.want) << c.d.count();
    // Rounding before formatting lets the carry reach the minutes: 89.999 s becomes 90 s, then
    // "1m30s".
    EXPECT_EQ(formatDuration(roundDuration(89999ms, 1s)), "1m30s");
}

namespace {

TimePoint at(int64_t nanos) { return TimePoint(Duration(nanos)); }

// Runs a block with TZ set and restores the previous zone afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The old value is copied because the pointer from getenv may not survive the setenv
        // below. An empty previous_ records that TZ was not set at all.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", tz, 1);
        // The C library has to reread TZ for local time to follow it. The setting belongs to the
        // whole process, so no other thread should be using local time meanwhile.
        tzset();
    }
    ~ZoneGuard() {
        // An unset TZ is not the same as an empty one, so the variable is removed if it was absent
        // before.
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace

TEST(TimeText, RFC3339) {
    // Trailing zeros of the fraction are dropped, and the point with them when nothing is left.
    // Times before 1970 count forward from the earlier second: -1 is second -1 plus 999999999 ns.
    // The last two rows are the ends of the 64-bit range.
    const struct {
        int64_t nanos;
        std::string want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'500'000'000, "1970-01-01T00:00:01.5Z"},
        {123'456'789, "1970-01-01T00:00:00.123456789Z"},
        {100, "1970-01-01T00:00:00.0000001Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {1'709'208'000'000'000'000, "2024-02-29T12:00:00Z"},
        {1'797'538'612'100'000'000, "2026-12-17T20:16:52.1Z"},
        {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
        {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
    };
    // Each row is checked both ways, so formatting and parsing have to agree to the nanosecond.
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339Nano(at(c.nanos)), c.want);
        auto back = parseRFC3339(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(back->time_since_epoch().count(), c.nanos) << c.want;
    }
    // Without Nano the fraction is cut, not rounded: 1.5 s prints as second 01.
    EXPECT_EQ(formatRFC3339(at(1'500'000'000)), "1970-01-01T00:00:01Z");

    // These lack a time, a zone or digits after the point, have month 13, trailing text, or a
    // space in place of T. The first two range cases lie one nanosecond beyond each end of the
    // range.
    for (const char* bad : {"", "2026-12-17", "2026-12-17T20:16:52", "2026-13-01T00:00:00Z", "2026-12-17T20:16:52.Z",
                            "2026-12-17T20:16:52Zjunk", "2026-12-17 20:16:52Z",
                            // Beyond what 64 bits of nanoseconds hold.
                            "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                            "4818-01-05T09:00:00Z", "9999-12-31T23:59:59.999999999-23:59"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    // The offset is subtracted, so 03:16:52 at +07:00 is 20:16:52 UTC on the day before. The
    // result keeps no offset and prints with Z.
    auto offset = parseRFC3339("2026-12-18T03:16:52+07:00");
    ASSERT_TRUE(offset);
    EXPECT_EQ(formatRFC3339Nano(*offset), "2026-12-17T20:16:52Z");
}

TEST(TimeText, LocalTimeCarriesOffset) {
    ZoneGuard zone("XYZ-7");  // seven hours east of UTC, no zone database needed
    const TimePoint t = at(1'797'538'612'250'000'000);  // 2026-12-17T20:16:52.25Z
    // The false argument asks for local time; without it the text is in UTC.
    EXPECT_EQ(formatRFC3339Nano(t, false), "2026-12-18T03:16:52.25+07:00");
    // Log timestamps are in local time and drop the fraction and the offset.
    EXPECT_EQ(formatLogTimestamp(t), "2026/12/18 03:16:52");
    // The sign in TZ is the reverse of the printed offset: "+3:30" lies west of UTC, so 20:16:52
    // becomes 16:46:52-03:30. The guards are destroyed in reverse order, each restoring the zone
    // before it, which ends at the original.
    ZoneGuard west("XYZ+3:30");
    EXPECT_EQ(formatRFC3339(t, false), "2026-12-17T16:46:52-03:30");
    // Local time with a zero offset is written as Z, not +00:00.
    ZoneGuard utc("UTC0");
    EXPECT_EQ(formatRFC3339Nano(t, false), "2026-12-17T20:16:52.25Z");
}

TEST(Strings, TrimSplitJoinCase) {
    EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
    // Unicode spaces are trimmed too: no-break, ideographic and em space.
    EXPECT_EQ(trimSpace("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(trimSpace(" \t "), "");
    // An invalid byte is not a space and survives trimming unchanged.
    EXPECT_EQ(trimSpace("\xff "), "\xff");
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    // Splitting empty text gives one empty field, not an empty list, so callers must handle that
    // entry.
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
    // Case mapping leaves letters outside ASCII alone, as É shows.
    EXPECT_EQ(toLower("AbC-É"), "abc-É");
    EXPECT_EQ(toUpper("con.txt"), "CON.TXT");
    EXPECT_TRUE(equalFold("SFTP", "sftp"));
    EXPECT_FALSE(equalFold("sftp", "ftps"));
}

TEST(Utf8, DecodeAndSanitize) {
    EXPECT_EQ(utf8::runeCount("héllo"), 5u);
    // Each invalid byte counts as one character.
    EXPECT_EQ(utf8::runeCount("\xff\xfe"), 2u);
    EXPECT_TRUE(utf8::valid("世界"));
    EXPECT_FALSE(utf8::valid("a\xc3"));
    // The replacement is U+FFFD, three bytes for one, so sanitized text can be longer than its
    // input.
    EXPECT_EQ(utf8::sanitize("a\xffz"), "a\xEF\xBF\xBDz");
    // The limit counts characters, so two of them keep six bytes here.
    EXPECT_EQ(utf8::prefixRunes("世界!", 2), "世界");
}
