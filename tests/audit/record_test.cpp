#include "audit/record.hpp"

#include <gtest/gtest.h>

namespace tessaline::audit {
namespace {

base::TimePoint at(std::string_view text) { return base::parseRFC3339(text).value(); }

TEST(RecordEncoding, CanonicalLines) {
    Record full;
    full.Seq = 7;
    full.Time = at("2024-05-01T10:20:30.120000000Z");
    full.Type = "rename";
    full.Outcome = "failure";
    full.Actor = "alice";
    full.Protocol = "sftp";
    full.IP = "192.0.2.1";
    full.Session = "sess-1-2";
    full.Path = "/a.txt";
    full.Dest = "/b.txt";
    full.Size = -5;
    full.Error = "permission denied";
    full.Detail = "d";
    full.Host = "pc";
    full.Prev = "aa";
    full.Hash = "bb";

    Record minimal;
    minimal.Seq = 1;
    minimal.Time = at("2024-05-01T10:20:30Z");
    minimal.Type = "login";
    minimal.Outcome = "success";

    Record escaped = minimal;
    escaped.Detail = "<b>&\"\\\b\f\n\r\t\x01\x1f\x7f é\u2028\u2029€\xff\xc3";

    Record nanos = minimal;
    nanos.Time = at("1999-12-31T23:59:59.000000001Z");

    struct Case {
        const char* name;
        Record record;
        std::string line;
    } cases[] = {
        {"every key, in order", full,
         R"({"seq":7,"ts":"2024-05-01T10:20:30.12Z","type":"rename","outcome":"failure","actor":"alice",)"
         R"("protocol":"sftp","ip":"192.0.2.1","session":"sess-1-2","path":"/a.txt","dest":"/b.txt","size":-5,)"
         R"("error":"permission denied","detail":"d","host":"pc","prev":"aa","hash":"bb"})"},
        {"empty keys left out", minimal,
         R"({"seq":1,"ts":"2024-05-01T10:20:30Z","type":"login","outcome":"success","prev":"","hash":""})"},
        {"string escaping", escaped,
         R"({"seq":1,"ts":"2024-05-01T10:20:30Z","type":"login","outcome":"success","detail":")"
         R"(\u003cb\u003e\u0026\"\\\b\f\n\r\t\u0001\u001f)"
         "\x7f é\\u2028\\u2029€\xEF\xBF\xBD\xEF\xBF\xBD"
         R"(","prev":"","hash":""})"},
        {"nine fraction digits", nanos,
         R"({"seq":1,"ts":"1999-12-31T23:59:59.000000001Z","type":"login","outcome":"success","prev":"","hash":""})"},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeRecord(c.record), c.line) << c.name;
}

TEST(RecordEncoding, DecodingGivesBackTheSameHash) {
    Record r;
    r.Seq = 3;
    r.Time = at("2024-05-01T10:20:30.5Z");
    r.Type = "upload";
    r.Path = "bad \xff byte, <tag> & \u2028";
    r.Size = 1;
    r.Prev = std::string(64, 'a');
    r.Hash = RecordHash(r);

    auto decoded = DecodeRecord(EncodeRecord(r));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Path, "bad \xEF\xBF\xBD byte, <tag> & \u2028");
    EXPECT_EQ(decoded->Time, r.Time);
    EXPECT_EQ(RecordHash(*decoded), r.Hash);
    EXPECT_EQ(EncodeRecord(*decoded), EncodeRecord(r));
}

TEST(RecordEncoding, DecodingRefusesWhatARecordCannotHold) {
    struct Case {
        std::string line;
        std::string message;  // empty: only that it fails
    } cases[] = {
        {R"({"seq":1,"extra":"x"})", R"(unknown key "extra")"},
        {R"({"seq":-1})", R"("seq" is not an unsigned integer)"},
        {R"({"seq":1.5})", R"("seq" is not an unsigned integer)"},
        {R"({"ts":"yesterday"})", R"("ts" is not an RFC 3339 time)"},
        {R"({"ts":"4818-01-05T09:00:00Z"})", R"("ts" is not an RFC 3339 time)"},
        {R"({"size":9223372036854775808})", R"("size" is not a 64-bit integer)"},
        {R"({"path":5})", R"("path" is not a string)"},
        {R"([1,2])", "a record must be a JSON object"},
        {R"({"seq":1,"ts":"2024)", ""},
    };
    for (const Case& c : cases) {
        auto r = DecodeRecord(c.line);
        ASSERT_FALSE(r) << c.line;
        if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message) << c.line;
        else EXPECT_FALSE(r.error().message().empty());
    }
}

}  // namespace
}  // namespace tessaline::audit
