/*
 * Feeds byte streams to SampleStreamReader and checks the samples that come out and the error that
 * ends them. The streams are read from fixtures or put together with the helpers of
 * stream_writer.h, type descriptions normally ahead of the values that use them. A chunked read
 * function delivers such a stream in pieces, and decodeAll calls Next until it fails. A complete
 * stream also ends in an error, "EOF", so the error text is what tells a proper end from a
 * rejected stream.
 */
#include "agents/metricagent/samples/sample_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agents/metricagent/samples/stream_writer.h"

namespace qz::metricagent::samples {
namespace {

using api_client::QuerySample;
using testing::Items;
using testing::Message;
using testing::RecordType;
using testing::SampleTypes;
using testing::SampleValue;

// A fixture that cannot be opened gives an empty string and no error here, so a test has to notice
// the missing bytes itself.
std::string readFile(const std::string& name) {
  std::ifstream in(std::string(QZ_SNIFFER_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stream that hands out its bytes at most `chunk` at a time, then reports the end.
ReadFunc chunked(std::string bytes, size_t chunk) {
  // Bytes and position are shared, so copies of the returned function continue from one common
  // position instead of starting over.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, chunk](std::span<char> buf) -> Result<size_t> {
    // Once all bytes are out, n is 0, which the reader takes as the end of the stream. For the
    // same reason chunk must be at least 1.
    const size_t n = std::min({chunk, buf.size(), data->size() - *pos});
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// Returns the samples decoded before the first error and puts that error's text in *err. The loop
// has no other way out, so *err is set on every return.
std::vector<QuerySample> decodeAll(SampleStreamReader& r, std::string* err) {
  std::vector<QuerySample> out;
  for (;;) {
    // A new sample for each round, so a field that the stream leaves out cannot show the value of
    // the sample before it.
    QuerySample s;
    auto res = r.Next(&s);
    if (!res) {
      *err = res.error().Message();
      return out;
    }
    out.push_back(std::move(s));
  }
}

// Compares a decoded sample with its expected form, field by field; null stands for an absent
// value.
void expectSample(const QuerySample& s, const nlohmann::json& want) {
  EXPECT_EQ(s.Query, want["Query"].get<uint64_t>());
  EXPECT_EQ(s.Database, want["Database"].get<std::string>());
  EXPECT_EQ(s.User, want["User"].get<std::string>());
  EXPECT_EQ(s.Origin, want["Origin"].get<std::string>());
  EXPECT_EQ(s.Host, want["Host"].get<uint64_t>());
  EXPECT_EQ(s.Ts, want["Ts"].get<uint32_t>());
  EXPECT_EQ(s.Latency, want["Latency"].get<double>());
  EXPECT_EQ(s.Truncated, want["Truncated"].get<bool>());
  EXPECT_EQ(s.SampleError, want["SampleError"].get<std::string>());
  EXPECT_EQ(s.SampleWarnings, want["SampleWarnings"].get<uint32_t>());
  EXPECT_EQ(s.ConnectionId, want["ConnectionId"].get<std::string>());
  // Plan is null on both sides because a stream that carries a plan value is refused, as
  // RejectsAPlanValue shows.
  EXPECT_TRUE(s.Plan.is_null());
  EXPECT_TRUE(want["Plan"].is_null());
  // Bytes travel only when not empty, so an empty text arrives as no text at all.
  if (want["Text"].is_null() || want["Text"] == "") {
    EXPECT_FALSE(s.Text.has_value());
  } else {
    EXPECT_EQ(s.Text, want["Text"].get<std::string>());
  }
  if (want["Explain"].is_null()) {
    EXPECT_FALSE(s.Explain.has_value());
  } else {
    // The assertion guards the dereference below. Being in a helper, it leaves just this function:
    // the remaining fields of this sample go unchecked, but the calling test continues with the
    // next sample.
    ASSERT_TRUE(s.Explain.has_value());
    const auto& e = want["Explain"];
    // The values are matched to the members by position, so their order here must follow the
    // declaration of api_client::Explain.
    const api_client::Explain x{e["Id"].get<int64_t>(),        e["SelectType"].get<std::string>(),
                                e["Table"].get<std::string>(), e["Partitions"].get<std::string>(),
                                e["Type"].get<std::string>(),  e["PossibleKeys"].get<std::string>(),
                                e["Key"].get<std::string>(),   e["KeyLen"].get<int64_t>(),
                                e["Ref"].get<std::string>(),   e["Rows"].get<int64_t>(),
                                e["Filtered"].get<float>(),    e["Extra"].get<std::string>()};
    EXPECT_EQ(*s.Explain, x);
  }
  if (want["Warnings"].is_null()) {
    EXPECT_FALSE(s.Warnings.has_value());
  } else {
    ASSERT_TRUE(s.Warnings.has_value());
    std::vector<api_client::QueryWarning> ws;
    for (const auto& w : want["Warnings"]) {
      ws.push_back({w["Level"].get<std::string>(), w["Code"].get<int64_t>(),
                    w["Message"].get<std::string>()});
    }
    EXPECT_EQ(*s.Warnings, ws);
  }
  if (want["FailedRules"].is_null()) {
    EXPECT_FALSE(s.FailedRules.has_value());
  } else {
    ASSERT_TRUE(s.FailedRules.has_value());
    // The elements are optional because the decoded list has that type; the expected ones are all
    // present.
    std::vector<std::optional<api_client::RuleResult>> rs;
    for (const auto& r : want["FailedRules"]) {
      rs.push_back(
          api_client::RuleResult{r["Id"].get<std::string>(), r["Message"].get<std::string>()});
    }
    EXPECT_EQ(*s.FailedRules, rs);
  }
  if (want["ExplainError"].is_null()) {
    EXPECT_FALSE(s.ExplainError.has_value());
  } else {
    ASSERT_TRUE(s.ExplainError.has_value());
    EXPECT_EQ(s.ExplainError->Code, want["ExplainError"]["Code"].get<int64_t>());
    EXPECT_EQ(s.ExplainError->Message, want["ExplainError"]["Message"].get<std::string>());
  }
}

TEST(SampleStreamReaderTest, DecodesTheIndependentEncodersStreamExactly) {
  const auto want = nlohmann::json::parse(readFile("samples-12.expected.json"));
  ASSERT_EQ(want.size(), 12u);
  const std::string stream = readFile("samples-12.bin");
  ASSERT_FALSE(stream.empty());
  // However the bytes arrive, the records are the same.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    SampleStreamReader r(chunked(stream, chunk));
    std::string err;
    const auto got = decodeAll(r, &err);
    EXPECT_EQ(err, "EOF");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      expectSample(got[i], want[i]);
    }
  }
}

TEST(SampleStreamReaderTest, RejectsAPlanValue) {
  SampleStreamReader r(chunked(readFile("plan-value.bin"), 4096));
  std::string err;
  EXPECT_TRUE(decodeAll(r, &err).empty());
  // The error must name the kind of value that was sent as well as the reason for refusing it.
  EXPECT_NE(err.find("main.planValue"), std::string::npos) << err;
  EXPECT_NE(err.find("not registered"), std::string::npos) << err;
}

TEST(SampleStreamReaderTest, LeavesOutMissingFieldsAndSkipsUnknownOnes) {
  // A writer whose record has fields the agent does not know, of every kind of description,
  // between fields it knows, and lacks most of the agent's fields.
  Items dictValue;
  // A dictionary is its number of pairs followed by key and value in turn: here "a" to -1 and "b"
  // to 2.
  dictValue.Uint(2).Text("a").Int(-1).Text("b").Int(2);
  Items nested;  // an unknown record: its own list field and a text
  // Field writes a field's number as the distance from the one before, kept in last. Starting at
  // -1 makes field 0 a distance of 1, which leaves 0 free to mark the end of a record.
  int last = -1;
  nested.Field(&last, 0).Uint(2).Text("x").Text("y");
  nested.Field(&last, 1).Text("inner").Uint(0);
  // Record 80 refers to list type 81 before that type is described, so a reference can be resolved
  // no earlier than when a value needs it. Fields are matched by name: Query, Text and Ts are
  // known, the rest must be skipped by following their descriptions.
  std::string stream = RecordType(80, "Other", {{"Tags", 81}, {"Note", 6}}) +
                       testing::ListType(81, "[]string", 6) +
                       testing::DictionaryType(82, "map[string]int", 6, 2) +
                       RecordType(65, "QuerySample",
                                  {{"Query", 3},
                                   {"Extra", 80},
                                   {"Counts", 82},
                                   {"Weight", 7},
                                   {"Opaque", 8},
                                   {"Text", 5},
                                   {"Ts", 3}});
  Items v;
  last = -1;
  v.Field(&last, 0).Uint(99);
  v.Field(&last, 1).Raw(nested.bytes);
  v.Field(&last, 2).Raw(dictValue.bytes);
  // One value made of two floats; skipping just the first would leave the reader in the wrong
  // place for the fields that follow.
  v.Field(&last, 3).Float(1.5).Float(-2);
  v.Field(&last, 4).Text("");  // an empty any-value: no value
  v.Field(&last, 5).Text("GET k");
  v.Uint(0);
  stream += Message(65, v.bytes);

  SampleStreamReader r(chunked(stream, 3));
  QuerySample s;
  ASSERT_TRUE(r.Next(&s)) << "decode failed";
  // Ts is described but not sent, and fields such as Database are not even described. Both kinds
  // must equal those of a newly made sample.
  QuerySample want;
  want.Query = 99;
  want.Text = "GET k";
  EXPECT_EQ(s, want);
}

TEST(SampleStreamReaderTest, RejectsMalformedStreams) {
  const std::string types = SampleTypes();
  // A value without its descriptions, so that it can follow the proper types, none at all, or a
  // description that disagrees with the agent's record.
  const std::string good = SampleValue(7, "GET a");
  std::string bigLength;  // a length of 2^30 + 1 and nothing behind it
  bigLength = Items().Uint((uint64_t{1} << 30) + 1).bytes;
  Items outOfRange;
  int last = -1;
  // 2^32 is one more than a 32-bit field can hold, though it is a valid unsigned integer on the
  // wire.
  outOfRange.Field(&last, 5).Uint(uint64_t{1} << 32).Uint(0);
  Items badField;
  // Written without Field to get a distance of 40, which leads from -1 to field 39, past the end
  // of the record.
  badField.Uint(40).Uint(1).Uint(0);
  Items longList;
  last = -1;
  // Claims 100 elements with a single byte behind the count. An element takes at least one byte,
  // so the count alone shows that the list cannot fit.
  longList.Field(&last, 13).Uint(100).Uint(0);
  std::string deep;  // a record type that contains itself, nested beyond any sensible depth
  {
    Items nest;
    // Each 2 steps from -1 over Pad to field 1, Child, and so one level deeper. The 501 zeros
    // after them close the node in Self and the 500 nodes below it.
    for (int i = 0; i < 500; ++i) {
      nest.Uint(2);
    }
    for (int i = 0; i < 501; ++i) {
      nest.Uint(0);
    }
    deep = RecordType(65, "QuerySample", {{"Query", 3}, {"Self", 90}}) +
           RecordType(90, "Node", {{"Pad", 6}, {"Child", 90}}) +
           Message(65, Items().Uint(2).Raw(nest.bytes).bytes);
  }

  struct Case {
    std::string name;
    std::string stream;
    // The count matters because a fault must not cost the samples ahead of it: a stream cut after
    // one good sample still yields 1.
    size_t decoded;  // samples decoded before the error
    std::string err;
  };
  // In "cut inside a length", the byte fe announces a length of two bytes and just one follows. A
  // stream that stops there gives "unexpected EOF", while one that stops between messages gives
  // plain "EOF". The expected texts are fragments, looked up anywhere in the message.
  const Case cases[] = {
      {"empty stream", "", 0, "EOF"},
      {"end between messages", types + good, 1, "EOF"},
      {"cut inside a length", types + good + "\xfe\x01", 1, "unexpected EOF"},
      {"cut inside a value", types + good.substr(0, good.size() - 3), 0, "unexpected EOF"},
      {"cut inside a description", types.substr(0, 40), 0, "unexpected EOF"},
      {"length over 1 GiB", bigLength, 0, "longer than the limit"},
      {"value before its description", good, 0, "type mismatch: undescribed type"},
      {"text where bytes are expected",
       RecordType(65, "QuerySample", {{"Query", 3}, {"Text", 6}}) + good, 0,
       "type mismatch in field QuerySample.Text: text sent"},
      {"signed where unsigned is expected", RecordType(65, "QuerySample", {{"Query", 2}}) + good, 0,
       "type mismatch in field QuerySample.Query: signed integer sent"},
      {"list of texts where records are expected",
       RecordType(65, "QuerySample", {{"Warnings", 81}}) + testing::ListType(81, "[]string", 6) +
           good,
       0, "type mismatch: text sent where record QueryWarning is expected"},
      {"no field in common", RecordType(65, "Other", {{"A", 3}}) + good, 0, "no field"},
      {"type described twice", types + good + testing::ListType(68, "again", 6), 1,
       "type id 68 described twice"},
      {"predefined type described", testing::ListType(6, "text", 6), 0, "predefined type id 6"},
      {"Ts beyond 32 bits", types + Message(65, outOfRange.bytes), 0, "out of range"},
      {"field number beyond the record", types + Message(65, badField.bytes), 0,
       "field number out of range"},
      {"list longer than its message", types + Message(65, longList.bytes), 0,
       "longer than its message"},
      {"bytes left after a value", types + Message(65, Items().Uint(0).Uint(0).bytes), 0,
       "left over"},
      {"empty message", types + std::string(1, '\0'), 0, "empty message"},
      {"nesting too deep", deep, 0, "nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleStreamReader r(chunked(c.stream, 5));
    std::string err;
    EXPECT_EQ(decodeAll(r, &err).size(), c.decoded);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// A sample value whose Warnings (field 13) and FailedRules (field 14) hold the given numbers
// of empty records: one byte on the wire each.
std::string emptyListsValue(uint64_t warnings, uint64_t rules) {
  Items b;
  int last = -1;
  b.Field(&last, 0).Uint(7);
  // An empty list is left out together with its field number. Field then measures the distance to
  // 14 from the last field written, be it 13 or 0.
  if (warnings != 0) {
    // A zero byte is a record that ends at once, so this many zeros are this many empty records.
    b.Field(&last, 13).Uint(warnings).Raw(std::string(warnings, '\0'));
  }
  if (rules != 0) {
    b.Field(&last, 14).Uint(rules).Raw(std::string(rules, '\0'));
  }
  b.Uint(0);
  return Message(testing::kSampleTypeId, b.bytes);
}

TEST(SampleStreamReaderTest, BoundsTheListElementsOfOneSample) {
  const std::string types = SampleTypes();
  {
    // As many as the bound allows, split between the two lists, decode.
    SampleStreamReader r(chunked(types + emptyListsValue(kMaxSampleListElements - 96, 96), 4096));
    QuerySample s;
    ASSERT_TRUE(r.Next(&s));
    ASSERT_TRUE(s.Warnings && s.FailedRules);
    // With the bound of 4096 this is 4000 warnings and 96 rules, which together reach it exactly.
    EXPECT_EQ(s.Warnings->size(), kMaxSampleListElements - 96);
    EXPECT_EQ(s.FailedRules->size(), 96u);
  }
  struct Case {
    std::string name;
    uint64_t warnings;
    uint64_t rules;
  };
  // The bound applies to the sum of both lists: in the third case 4086 warnings and 11 rules are
  // each within it, but make 4097 together.
  const Case cases[] = {
      {"one warning too many", kMaxSampleListElements + 1, 0},
      {"one rule too many", 0, kMaxSampleListElements + 1},
      {"one too many between the two", kMaxSampleListElements - 10, 11},
      // The measured case: a million empty warnings in one sample of about 1 MB.
      {"a million empty warnings", 1'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleStreamReader r(chunked(types + emptyListsValue(c.warnings, c.rules), 4096));
    std::string err;
    EXPECT_TRUE(decodeAll(r, &err).empty());
    EXPECT_EQ(err, "sample with more than 4096 list elements");
  }
}

TEST(SampleStreamReaderTest, BoundsTheFieldsOfADescription) {
  testing::FieldList fields;
  // Fills the description to exactly the 1024 fields allowed. Naming the first one Query gives the
  // record a field in common with the agent's, without which its value would be refused.
  for (uint64_t i = 0; i < kMaxDescriptionFields; ++i) {
    fields.emplace_back(i == 0 ? "Query" : "F" + std::to_string(i), 3);
  }
  {
    SampleStreamReader r(chunked(
        RecordType(65, "QuerySample", fields) + Message(65, Items().Uint(1).Uint(9).Uint(0).bytes),
        4096));
    QuerySample s;
    ASSERT_TRUE(r.Next(&s));
    EXPECT_EQ(s.Query, 9u);
  }
  // Field number 1025. No value follows, so the error has to come from reading the description
  // itself.
  fields.emplace_back("One", 3);
  SampleStreamReader r(chunked(RecordType(65, "QuerySample", fields), 4096));
  std::string err;
  decodeAll(r, &err);
  EXPECT_EQ(err, "description of type id 65 with more than 1024 fields");

  // The measured case: a 4 MB description of empty field entries, 3 bytes each.
  Items b;
  // The description is written by hand: distances of 3, 1 and 1 lead to the name, and the 0 closes
  // that part. The next distance of 1 opens the list of fields with its count, where a lone 0 is
  // an entry with nothing set.
  b.Uint(3).Uint(1).Uint(1).Text("Big").Uint(0);
  constexpr uint64_t kEmptyFields = 1'400'000;
  b.Uint(1).Uint(kEmptyFields);
  for (uint64_t i = 0; i < kEmptyFields; ++i) {
    b.Uint(0);
  }
  b.Uint(0).Uint(0);
  // A description travels under the negative of the type id it defines, so -90 describes type 90,
  // the id that the error shows.
  SampleStreamReader big(chunked(Message(-90, b.bytes), 1 << 16));
  decodeAll(big, &err);
  EXPECT_EQ(err, "description of type id 90 with more than 1024 fields");
}

TEST(SampleStreamReaderTest, BoundsTheTypeTableOfAStream) {
  // A real stream's types, then many small list types: the table stops growing at its bound.
  std::string stream = SampleTypes();
  constexpr int kTypes = 100'000;
  for (int i = 0; i < kTypes; ++i) {
    // The ids must stay clear of those in SampleTypes, or the stream would end with "described
    // twice" before the table is full.
    stream += testing::ListType(100 + i, "[]int", 2);
  }
  SampleStreamReader r(chunked(stream, 1 << 16));
  std::string err;
  EXPECT_TRUE(decodeAll(r, &err).empty());
  EXPECT_EQ(err, "type descriptions of the stream take more than 1048576 bytes");

  // Names count too: a few long ones fill it as well.
  std::string named = SampleTypes();
  for (int i = 0; i < 8; ++i) {
    // Five of these names come to 1,000,000 bytes, still under the bound of 1,048,576; the sixth
    // exceeds it at the latest.
    named += testing::ListType(100 + i, std::string(200'000, 'n'), 2);
  }
  SampleStreamReader r2(chunked(named, 1 << 16));
  decodeAll(r2, &err);
  EXPECT_EQ(err, "type descriptions of the stream take more than 1048576 bytes");

  // A real stream is far below the bound, however many samples it carries.
  std::string real = SampleTypes();
  for (int i = 1; i <= 100; ++i) {
    real += SampleValue(static_cast<uint64_t>(i), "GET k");
  }
  SampleStreamReader r3(chunked(real, 4096));
  EXPECT_EQ(decodeAll(r3, &err).size(), 100u);
  EXPECT_EQ(err, "EOF");
}

TEST(SampleStreamReaderTest, ShowsThePeersNamesQuotedAndCut) {
  const std::string forged = "\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\n";
  // 2 MB of filler where nothing keeps the name; in a description, a name as long as the
  // type table's bound allows.
  const std::string name = forged + std::string(2'000'000, 'A');
  const std::string typeName = forged + std::string(500'000, 'A');
  // The start of the name as the error must show it: an opening quote, then each line break as a
  // backslash and an n. In this raw string those are two characters, not a line break.
  const std::string shownStart = R"("\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\nAAA)";
  Items plan;  // a sample whose Plan holds a value of an unregistered kind
  int last = -1;
  // Field 12 is Plan, an any-value, which begins with the name of its kind; the oversized name
  // goes there.
  plan.Field(&last, 12).Text(name).Uint(0);
  Items skipped;  // a sample whose unknown record field has a field number out of range
  last = -1;
  // Query is 1, then the unknown record in field 1 starts with a distance of 5. That means field
  // 4, but the record has one field, A. Skipped data is thus held to its description as well.
  skipped.Field(&last, 0).Uint(1).Field(&last, 1).Uint(5).Uint(0);
  struct Case {
    std::string name;
    std::string stream;
    std::string err;
    size_t length;
  };
  const Case cases[] = {
      {"record name", RecordType(65, typeName, {{"Other", 3}}) + SampleValue(5, "GET k"),
       "type mismatch: no field of record QuerySample matches the sent record " + shownStart,
       typeName.size()},
      {"any-value kind", SampleTypes() + Message(65, plan.bytes), "any-value of kind " + shownStart,
       name.size()},
      {"skipped record name",
       RecordType(65, "QuerySample", {{"Query", 3}, {"Extra", 80}}) +
           RecordType(80, typeName, {{"A", 3}}) + Message(65, skipped.bytes),
       "field number out of range in record " + shownStart, typeName.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleStreamReader r(chunked(c.stream, 1 << 16));
    std::string err;
    EXPECT_TRUE(decodeAll(r, &err).empty());
    EXPECT_TRUE(err.starts_with(c.err)) << err.substr(0, 300);
    // The name is cut, but its full length as sent is reported behind the closing quote.
    EXPECT_NE(err.find("AAA\"... (" + std::to_string(c.length) + " bytes)"), std::string::npos)
        << err.substr(0, 300);
    EXPECT_LT(err.size(), 2000u);
    // One line break from the peer's name would let it start a line of its own in a log.
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
}

TEST(SampleStreamReaderTest, AClaimedLengthCostsNoMemoryBeforeItsBytesArrive) {
  // A message that claims 1 GiB and then stops: the reader reports the cut, having grown its
  // buffer only with the bytes that came.
  std::string stream = Items().Uint(uint64_t{1} << 30).bytes + std::string(10000, 'x');
  size_t largestRead = 0;
  auto inner = chunked(stream, 1 << 20);
  SampleStreamReader r([&](std::span<char> buf) {
    // The size of the buffer offered for a read reveals how much room the reader has made,
    // whatever number of bytes it then gets.
    largestRead = std::max(largestRead, buf.size());
    return inner(buf);
  });
  QuerySample s;
  auto res = r.Next(&s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "unexpected EOF");
  // The stream has about 10,000 bytes, so a buffer that doubles as bytes arrive stays near 20,000,
  // far from the claimed 1 GiB.
  EXPECT_LE(largestRead, 2 * stream.size());
}

TEST(SampleStreamReaderTest, PassesOnAReadError) {
  SampleStreamReader r([](std::span<char>) -> Result<size_t> { return Fail("connection reset"); });
  QuerySample s;
  auto res = r.Next(&s);
  ASSERT_FALSE(res);
  // The read function's own message comes through unchanged, and is not reported as an end of the
  // stream.
  EXPECT_EQ(res.error().Message(), "connection reset");
}

TEST(SampleStreamReaderTest, DecodesThousandsOfSamplesInOrder) {
  std::string stream = SampleTypes();
  constexpr int kSamples = 5000;
  for (int i = 1; i <= kSamples; ++i) {
    // Query, text and time all derive from i, so a sample that is lost, repeated or mixed with its
    // neighbour shows up at its position.
    stream += SampleValue(static_cast<uint64_t>(i), "SET k" + std::to_string(i), 1700000000u + i);
  }
  SampleStreamReader r(chunked(stream, 1000));
  std::string err;
  const auto got = decodeAll(r, &err);
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  for (int i = 1; i <= kSamples; ++i) {
    // Samples are numbered from 1 and the vector from 0, hence i - 1.
    const QuerySample& s = got[static_cast<size_t>(i - 1)];
    ASSERT_EQ(s.Query, static_cast<uint64_t>(i));
    ASSERT_EQ(s.Text, "SET k" + std::to_string(i));
    ASSERT_EQ(s.Ts, 1700000000u + static_cast<uint32_t>(i));
  }
}

}  // namespace
}  // namespace qz::metricagent::samples
