/*
 * Pins down the JSON form of an event in both directions, since its text passes between processes.
 * Events are written with MarshalEvent and MarshalEventLine and compared byte for byte, then read
 * with UnmarshalEvent, which forgives unknown, missing and null members but not wrong types,
 * ranges or syntax. Two helpers supply the extremes: an event with every field set and the text of
 * one that is zero throughout. The last tests feed in hostile or very deep text and check that the
 * errors stay short and printable. The tests share no changing state and can run in any order.
 */
#include "api_client/records/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qz::api_client {
namespace {

using ::testing::StartsWith;

// This is 18446744073709551615. A double cannot hold it exactly, so a writer or reader that went
// through floating point would be caught.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// No field is left at its zero value, so none of the keys that are omitted when zero is missing
// from the JSON. A field added to Event belongs here as well, or the round trip would not exercise
// it.
Event fullEvent() {
  return Event{.Start = 1700000000,
               .UUID = "0123456789abcdef0123456789abcdef",
               .Host = kMaxU64,
               .Type = "Redis Server Stall",
               .Category = "stall",
               .Metric = "redis.status.total_commands_processed",
               .Duration = 12,
               .Level = "warn",
               .Score = 3.5,
               .Digest = kMaxU64,
               .Message = "Redis Server Stall - Duration 12.000000, Severity 3.500000",
               .Meta = "m",
               .Action = "act",
               .Alert = 4294967295u,
               .Internal = true};
}

// The JSON of an event that is zero apart from the fields a case sets.
std::string zeroJson(std::string_view score = "0", std::string_view message = "") {
  // The message is inserted as it is, so callers must pass text that is already escaped for JSON.
  // The digest is quoted while the host is a bare number. The keys category, action, alert and
  // internal do not appear, because they are written only when they are not zero.
  return std::string(
             R"({"start":0,"uuid":"","host":0,"type":"","metric":"","duration":0,"level":"",)") +
         R"("score":)" + std::string(score) + R"(,"digest":"0","message":")" +
         std::string(message) + R"(","meta":""})";
}

TEST(EventJsonTest, MarshalIsByteExact) {
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  // The two lambdas set one field and leave the others at zero, so the expected text is zeroJson
  // with that one part replaced.
  const auto withScore = [](double score) { return Event{.Score = score}; };
  const auto withMessage = [](std::string m) { return Event{.Message = std::move(m)}; };
  // Floats take plain digits from 1e-6 up to just below 1e21 and the exponent form outside that
  // range, so 1e20 is written out and 1e21 becomes 1e+21. In strings, the characters <, > and &
  // and the separators U+2028 and U+2029 are escaped although JSON does not require it, while 0x7f
  // passes through. Invalid UTF-8 is replaced byte by byte: the two bytes c0 af give two U+FFFD,
  // not one.
  const Case cases[] = {
      {"zero event leaves out exactly the four conditional keys", Event{}, zeroJson()},
      {"every key", fullEvent(),
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
       R"("host":18446744073709551615,"type":"Redis Server Stall","category":"stall",)"
       R"("metric":"redis.status.total_commands_processed","duration":12,"level":"warn",)"
       R"("score":3.5,"digest":"18446744073709551615",)"
       R"("message":"Redis Server Stall - Duration 12.000000, Severity 3.500000","meta":"m",)"
       R"("action":"act","alert":4294967295,"internal":true})"},
      {"negative zero", withScore(-0.0), zeroJson("-0")},
      {"fraction", withScore(0.1), zeroJson("0.1")},
      {"third", withScore(1.0 / 3), zeroJson("0.3333333333333333")},
      {"negative", withScore(-123456.789), zeroJson("-123456.789")},
      {"below 1e21 in plain digits", withScore(1e20), zeroJson("100000000000000000000")},
      {"1e21 in exponent form", withScore(1e21), zeroJson("1e+21")},
      {"1e-6 in plain digits", withScore(1e-6), zeroJson("0.000001")},
      {"below 1e-6 in exponent form", withScore(2.5e-7), zeroJson("2.5e-7")},
      {"largest double", withScore(std::numeric_limits<double>::max()),
       zeroJson("1.7976931348623157e+308")},
      {"smallest subnormal", withScore(std::numeric_limits<double>::denorm_min()),
       zeroJson("5e-324")},
      {"html characters and the usual escapes", withMessage("a<b>&\"\\\n\r\t\b\f\x01\x1f\x7f/"),
       zeroJson("0", R"(a\u003cb\u003e\u0026\"\\\n\r\t\b\f\u0001\u001f)"
                     "\x7f/")},
      {"valid UTF-8 passes through",
       withMessage("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"),
       zeroJson("0", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf")},
      {"line and paragraph separators", withMessage("\xe2\x80\xa8\xe2\x80\xa9"),
       zeroJson("0", R"(\u2028\u2029)")},
      {"each invalid byte becomes U+FFFD",
       // stray continuation, overlong "/", encoded surrogate, beyond U+10FFFF, cut short
       withMessage("\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82"),
       zeroJson("0", R"(\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|)"
                     R"(\ufffd\ufffd)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = MarshalEvent(c.event);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    EXPECT_EQ(*json, c.want);
    // The line form must be the same text plus one line feed, so every case checks both writers
    // against one expectation.
    auto line = MarshalEventLine(c.event);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.want + "\n");
  }
}

TEST(EventJsonTest, NonFiniteFloatsHaveNoJsonForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  // The cases cover both floating-point fields and the three values without a JSON form. The
  // infinities carry their sign in the message.
  const Case cases[] = {
      {"infinite score", Event{.Score = kInf}, "json: unsupported value: +Inf"},
      {"negative infinite duration", Event{.Duration = -kInf}, "json: unsupported value: -Inf"},
      {"NaN score", Event{.Score = std::numeric_limits<double>::quiet_NaN()},
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = MarshalEvent(c.event);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().Message(), c.want);
    // The line form must fail as well and not return a lone line feed or half an event.
    EXPECT_FALSE(MarshalEventLine(c.event).has_value());
  }
}

TEST(EventJsonTest, RoundTrips) {
  // The values are chosen to lose something in a careless conversion: the smallest and largest
  // doubles, and 0.30000000000000004, which needs 17 digits. The strings are valid UTF-8, because
  // invalid bytes are replaced on writing and could not compare equal afterwards.
  const Event cases[] = {
      Event{},
      fullEvent(),
      Event{.Duration = std::numeric_limits<double>::denorm_min(),
            .Score = std::numeric_limits<double>::max(),
            .Digest = 1},
      Event{.Score = 0.30000000000000004, .Message = "a<b>&\"\\\n\x01 \xe2\x80\xa8 \xc3\xa9"},
  };
  for (const Event& e : cases) {
    SCOPED_TRACE(e.Message);
    auto json = MarshalEventLine(e);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    // The text still has its line feed at the end, so the reader must accept white space after the
    // object.
    auto back = UnmarshalEvent(*json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Doubles are compared exactly, which works because the digits written are enough to restore
    // the same value.
    EXPECT_EQ(*back, e);
  }
}

TEST(EventJsonTest, UnmarshalIsLenient) {
  struct Case {
    std::string name;
    std::string json;
    Event want;
  };
  const Case cases[] = {
      {"unknown keys of any shape are ignored",
       R"({"start":5,"extra":"x","nested":{"a":[1,{"b":null}]},"list":[true,-1.5e300]})",
       Event{.Start = 5}},
      {"missing keys stay zero", R"({"type":"Agent Startup","level":"info"})",
       Event{.Type = "Agent Startup", .Level = "info"}},
      {"null leaves a field zero",
       R"({"start":null,"uuid":null,"duration":null,"digest":null,"internal":null})", Event{}},
      {"empty object", " {} \n", Event{}},
      {"integers and exponents fill floats", R"({"duration":3,"score":2.5E2})",
       Event{.Duration = 3, .Score = 250}},
      {"escapes decode", R"({"message":"\u003c\u0026\u003e \u00e9 \ud83d\ude00 \n"})",
       Event{.Message = "<&> \xc3\xa9 \xf0\x9f\x98\x80 \n"}},
      {"largest values", R"({"host":18446744073709551615,"digest":"18446744073709551615"})",
       Event{.Host = kMaxU64, .Digest = kMaxU64}},
      {"digest 0", R"({"digest":"0","alert":7,"internal":false})", Event{.Alert = 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = UnmarshalEvent(c.json);
    ASSERT_TRUE(event.has_value()) << event.error().Message();
    EXPECT_EQ(*event, c.want);
  }
}

TEST(EventJsonTest, UnmarshalRejectsMalformedInput) {
  struct Case {
    std::string json;
    std::string want;  // the whole message, or empty to check only the prefix
  };
  // The digest must be a string of plain digits that fits 64 bits. A bare 0, a leading zero, a
  // sign, a space, a fraction or an exponent is refused, and so is 18446744073709551616, one above
  // the maximum.
  const std::string digestError = R"(invalid event JSON: "digest" must be a quoted decimal)";
  // The start time is limited to 32 bits, so 4294967296, which is 2^32, is just too large. The way
  // the number is written counts too: -0 and 1.0 are refused although their values would fit.
  const std::string startError = R"(invalid event JSON: "start" must be an unsigned integer)";
  // Cases with a message break a rule for a field or for the outermost value. Those with an empty
  // one are syntax errors: cut or trailing text, a second object, single quotes, invalid UTF-8, a
  // raw control character, a lone surrogate and an unknown escape.
  const Case cases[] = {
      {R"({"digest":0})", digestError},
      {R"({"digest":"01"})", digestError},
      {R"({"digest":"-1"})", digestError},
      {R"({"digest":"+1"})", digestError},
      {R"({"digest":" 1"})", digestError},
      {R"({"digest":"1.5"})", digestError},
      {R"({"digest":"1e3"})", digestError},
      {R"({"digest":""})", digestError},
      {R"({"digest":"18446744073709551616"})", digestError},
      {R"({"start":-1})", startError},
      {R"({"start":-0})", startError},
      {R"({"start":1.0})", startError},
      {R"({"start":4294967296})", startError},
      {R"({"start":"1"})", startError},
      {R"({"host":18446744073709551616})",
       R"(invalid event JSON: "host" must be an unsigned integer)"},
      {R"({"alert":4294967296})", R"(invalid event JSON: "alert" must be an unsigned integer)"},
      {R"({"uuid":5})", R"(invalid event JSON: "uuid" must be a string)"},
      {R"({"meta":{}})", R"(invalid event JSON: "meta" must be a string)"},
      {R"({"internal":1})", R"(invalid event JSON: "internal" must be true or false)"},
      {R"({"duration":"1"})", R"(invalid event JSON: "duration" must be a number)"},
      {R"({"score":1e400})", "invalid event JSON: number overflow parsing '1e400'"},
      {"[]", "invalid event JSON: not an object"},
      {"null", "invalid event JSON: not an object"},
      {R"("x")", "invalid event JSON: not an object"},
      {"", ""},
      {"{", ""},
      {R"({"start":1,})", ""},
      {R"({"start":1} x)", ""},
      {R"({"start":1}{"start":2})", ""},
      {"{'start':1}", ""},
      {"{\"type\":\"\xff\"}", ""},
      {"{\"type\":\"a\x01\"}", ""},
      {R"({"type":"\ud800"})", ""},
      {R"({"type":"\x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto event = UnmarshalEvent(c.json);
    ASSERT_FALSE(event.has_value());
    if (c.want.empty()) {
      EXPECT_THAT(event.error().Message(), StartsWith("invalid event JSON: "));
      // The prefix alone would tell a reader nothing, so some detail has to follow it.
      EXPECT_GT(event.error().Message().size(), std::string("invalid event JSON: ").size());
    } else {
      EXPECT_EQ(event.error().Message(), c.want);
    }
  }
}

// Fault files are left by other processes: whatever bytes the parser stops at, its message
// holds no control or non-UTF-8 byte and stays short, so that it can go into a log line.
TEST(EventJsonTest, AParseErrorShowsTheTextItStoppedAtEscapedAndCut) {
  // The first byte cannot start a JSON value. The message must show it as the four printable
  // characters \xa1 and not as the raw byte.
  auto junk = UnmarshalEvent("\xa1\x0a\x32\x30");
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().Message(), ::testing::HasSubstr(R"(last read: "\xa1")"));

  // The line feeds at both ends would make this text a line of its own if it reached a log
  // unescaped.
  const std::string forged = "\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\n";
  // The inputs stop the parser in different places: at the first byte, inside a string, after a
  // complete object and within a literal. In the third one the bad byte follows two million
  // letters, so the token read so far is huge when the error is raised and the message has to cut
  // it.
  const std::string inputs[] = {
      "\xa1",
      "{\"type\":\"" + forged + "\"}",
      "{\"type\":\"" + std::string(2'000'000, 'A') + "\x01\"}",
      "{\"type\":\"" + std::string(2'000'000, '\xa1') + "\"}",
      "{\"start\":1} " + forged + std::string(100'000, '\xff'),
      "tru\xc3\xa9" + forged,
  };
  for (const std::string& in : inputs) {
    // The trace is cut as well, since some inputs are megabytes long and would flood the output of
    // a failure.
    SCOPED_TRACE(in.substr(0, 40));
    auto event = UnmarshalEvent(in);
    ASSERT_FALSE(event.has_value());
    const std::string& msg = event.error().Message();
    EXPECT_THAT(msg, StartsWith("invalid event JSON: "));
    EXPECT_LT(msg.size(), 2000u);
    for (char c : msg) {
      // Plain char may be signed, and then a byte such as 0xa1 would be negative and compare
      // wrongly. The cast gives it the range 0 to 255.
      const auto u = static_cast<unsigned char>(c);
      // Only 0x20 to 0x7e may appear, which is stricter than valid UTF-8: the accented letter in
      // the last input must be escaped too.
      ASSERT_TRUE(u >= 0x20 && u < 0x7f) << "byte " << int(u) << " in " << msg;
    }
  }
  // Plain tokens are shown as the library shows them.
  EXPECT_EQ(UnmarshalEvent(R"({"score":1e400})").error().Message(),
            "invalid event JSON: number overflow parsing '1e400'");
}

TEST(EventJsonTest, DeeplyNestedUnknownValueIsHandled) {
  constexpr int kDepth = 100000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The nested value sits under an unknown key, so it is skipped, but skipping 100000 levels must
  // not exhaust the stack.
  auto event = UnmarshalEvent(R"({"start":3,"x":)" + nested + "}");
  ASSERT_TRUE(event.has_value()) << event.error().Message();
  EXPECT_EQ(event->Start, 3u);
  // Dropping the first bracket leaves 99999 opening and 100000 closing ones. The reader must
  // notice the surplus, so a skipped value still has to be well formed.
  EXPECT_FALSE(UnmarshalEvent(R"({"start":3,"x":)" + nested.substr(1) + "}").has_value());
}

}  // namespace
}  // namespace qz::api_client
