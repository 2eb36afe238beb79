/*
 * Ties the API records to their JSON keys through constant field tables, each shared by the writer
 * and the reader of its record, so a changed key or form takes effect in both directions. A
 * WriteJson or ReadJson overload hands its table to WriteFields or ReadFields, and the list,
 * dictionary and optional templates of the header call back into these overloads for their
 * elements. None of the functions reports failure: an encoding error stays in the JsonWriter until
 * Finish, and a value that cannot be read leaves its target without a word to the caller.
 */
#include "api_client/records/internal/records_json.h"

#include "api_client/records/internal/fields.h"

namespace qz::api_client::internal {

namespace {

// FieldOf takes the form before the omission rule, so a field that needs only kWhenZero still has
// to spell out kNatural first.
constexpr Form kNatural = Form::kNatural;
constexpr Omit kWhenZero = Omit::kWhenZero;

// The JSON form of each record, in key order.

constexpr Field<AgentTaskStatus> kAgentTaskStatusFields[] = {
    FieldOf<&AgentTaskStatus::Name>("name"),
    FieldOf<&AgentTaskStatus::Status>("status"),
    FieldOf<&AgentTaskStatus::Event>("event"),
    FieldOf<&AgentTaskStatus::Ts>("ts"),
};

constexpr Field<AgentStatus> kAgentStatusFields[] = {
    FieldOf<&AgentStatus::Pid>("pid"),         FieldOf<&AgentStatus::Version>("version"),
    FieldOf<&AgentStatus::Started>("started"), FieldOf<&AgentStatus::Sha>("sha"),
    FieldOf<&AgentStatus::Ts>("ts"),           FieldOf<&AgentStatus::Tasks>("tasks"),
};

constexpr Field<Agent> kAgentFields[] = {
    FieldOf<&Agent::Agent>("agent"),
    FieldOf<&Agent::OsHost>("osHost"),
    FieldOf<&Agent::TargetHost>("targetHost"),
    FieldOf<&Agent::Version>("version"),
    FieldOf<&Agent::CurrentVersion>("currentVersion"),
    FieldOf<&Agent::CDNPath>("cdnPath"),
    FieldOf<&Agent::Checksum>("checksum"),
    FieldOf<&Agent::AutoUpgrade>("autoUpgrade"),
    FieldOf<&Agent::IsSupervisor>("isSupervisor"),
    FieldOf<&Agent::Running>("running"),
    FieldOf<&Agent::Enabled>("enabled"),
    FieldOf<&Agent::Active>("active"),
    FieldOf<&Agent::NeedsRestart>("needsRestart"),
    FieldOf<&Agent::CommandsPending>("commandsPending"),
    FieldOf<&Agent::Status>("status"),
    FieldOf<&Agent::LastSuccessTs>("lastSuccessTs"),
    FieldOf<&Agent::LastErrorTs>("lastErrorTs"),
    FieldOf<&Agent::LastErrorDesc>("lastErrorDesc"),
    FieldOf<&Agent::LastErrorEvent>("lastErrorEvent"),
    FieldOf<&Agent::LastSeen>("lastSeen"),
};

constexpr Field<Command> kCommandFields[] = {
    FieldOf<&Command::Id>("id"),
    FieldOf<&Command::Command>("command"),
    FieldOf<&Command::Result>("result"),
};

// Keys are literals and are not derived from a naming rule: these two and "Elems" start with a
// capital, unlike the keys of most records here.
constexpr Field<ConfigElem> kConfigElemFields[] = {
    FieldOf<&ConfigElem::Value>("Value"),
    FieldOf<&ConfigElem::Sensitive>("Sensitive"),
};

constexpr Field<ConfigData> kConfigDataFields[] = {
    FieldOf<&ConfigData::Elems>("Elems"),
};

// Only "options" is left out when empty. "tags" has no such rule, so its key is written whatever
// the list holds.
constexpr Field<Host> kHostFields[] = {
    FieldOf<&Host::ID>("id"),
    FieldOf<&Host::UUID>("uuid"),
    FieldOf<&Host::Created>("created"),
    FieldOf<&Host::Updated>("updated"),
    FieldOf<&Host::Deleted>("deleted"),
    FieldOf<&Host::LastSeen>("lastSeen"),
    FieldOf<&Host::Parent>("parent"),
    FieldOf<&Host::Name>("name"),
    FieldOf<&Host::Type>("type"),
    FieldOf<&Host::Description>("description"),
    FieldOf<&Host::Status>("status"),
    FieldOf<&Host::Tags>("tags"),
    FieldOf<&Host::Os>("os"),
    FieldOf<&Host::Arch>("arch"),
    FieldOf<&Host::Options, kNatural, kWhenZero>("options"),
    FieldOf<&Host::Discovered>("discovered"),
};

// Y is a double, and NaN or an infinity has no JSON form: a single such point makes Finish fail
// for the whole text, not just for its series.
constexpr Field<MetricPoint> kMetricPointFields[] = {
    FieldOf<&MetricPoint::X>("X"),
    FieldOf<&MetricPoint::Y>("Y"),
};

// Absent Points are written as null and an empty list as [], and reading keeps the two apart: null
// resets the optional, [] fills it with an empty list.
constexpr Field<MetricSeries> kMetricSeriesFields[] = {
    FieldOf<&MetricSeries::Name>("name"),
    FieldOf<&MetricSeries::StartTs>("startts"),
    FieldOf<&MetricSeries::Points>("points"),
};

// "host" is the numeric id of a host, not a nested Host record, and is written as a bare number,
// unlike the quoted id of a Query.
constexpr Field<HostMetrics> kHostMetricsFields[] = {
    FieldOf<&HostMetrics::Host>("host"),
    FieldOf<&HostMetrics::Metrics>("metrics"),
};

// The id travels as a decimal inside a string: Id 42 is written as "id":"42". Dropping the form
// here would change both what is sent and what is accepted.
constexpr Field<Query> kQueryFields[] = {
    FieldOf<&Query::Id, Form::kQuotedDecimal>("id"),
    FieldOf<&Query::Created>("created"),
    FieldOf<&Query::Type>("type"),
    FieldOf<&Query::Digest>("digest"),
};

// Filtered is a 32-bit float and uses the shortest form of that width: 0.1f gives 0.1, where
// widening it to double first would give 0.10000000149011612.
constexpr Field<Explain> kExplainFields[] = {
    FieldOf<&Explain::Id>("id"),
    FieldOf<&Explain::SelectType>("selectType"),
    FieldOf<&Explain::Table>("table"),
    FieldOf<&Explain::Partitions>("partitions"),
    FieldOf<&Explain::Type>("type"),
    FieldOf<&Explain::PossibleKeys>("possibleKeys"),
    FieldOf<&Explain::Key>("key"),
    FieldOf<&Explain::KeyLen>("keyLen"),
    FieldOf<&Explain::Ref>("ref"),
    FieldOf<&Explain::Rows>("rows"),
    FieldOf<&Explain::Filtered>("filtered"),
    FieldOf<&Explain::Extra>("extra"),
};

constexpr Field<ExplainError> kExplainErrorFields[] = {
    FieldOf<&ExplainError::Code>("code"),
    FieldOf<&ExplainError::Message>("message"),
};

constexpr Field<QueryWarning> kQueryWarningFields[] = {
    FieldOf<&QueryWarning::Level>("level"),
    FieldOf<&QueryWarning::Code>("code"),
    FieldOf<&QueryWarning::Message>("message"),
};

// A rule without a message is written as {"id":"..."}. Reading that back gives an empty Message
// because list elements start from a fresh record.
constexpr Field<RuleResult> kRuleResultFields[] = {
    FieldOf<&RuleResult::Id>("id"),
    FieldOf<&RuleResult::Message, kNatural, kWhenZero>("message"),
};

// A default sample still carries "text", "warnings" and "FailedRules" as null, while
// "sampleerror", "samplewarnings", "explain", "plan", "explainError" and "connectionId" are
// missing altogether. Text holding "abc" becomes "YWJj"; an empty but present text becomes ""
// rather than null.
constexpr Field<QuerySample> kQuerySampleFields[] = {
    FieldOf<&QuerySample::Query, Form::kQuotedDecimal>("query"),
    FieldOf<&QuerySample::Database>("db"),
    FieldOf<&QuerySample::User>("user"),
    FieldOf<&QuerySample::Origin>("origin"),
    FieldOf<&QuerySample::Host>("host"),
    FieldOf<&QuerySample::Ts>("ts"),
    FieldOf<&QuerySample::Latency>("latency"),
    FieldOf<&QuerySample::Text, Form::kBase64>("text"),
    FieldOf<&QuerySample::Truncated>("truncated"),
    FieldOf<&QuerySample::SampleError, kNatural, kWhenZero>("sampleerror"),
    FieldOf<&QuerySample::SampleWarnings, kNatural, kWhenZero>("samplewarnings"),
    FieldOf<&QuerySample::Explain, kNatural, kWhenZero>("explain"),
    FieldOf<&QuerySample::Plan, kNatural, kWhenZero>("plan"),
    FieldOf<&QuerySample::Warnings>("warnings"),
    FieldOf<&QuerySample::FailedRules>("FailedRules"),
    FieldOf<&QuerySample::ExplainError, kNatural, kWhenZero>("explainError"),
    FieldOf<&QuerySample::ConnectionId, kNatural, kWhenZero>("connectionId"),
};

}  // namespace

// ---- writing ----

void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteJson(JsonWriter& w, const Json& v) { w.Value(v); }

void WriteJson(JsonWriter& w, const AgentTaskStatus& v) {
  WriteFields(w, v, kAgentTaskStatusFields);
}
void WriteJson(JsonWriter& w, const AgentStatus& v) { WriteFields(w, v, kAgentStatusFields); }
void WriteJson(JsonWriter& w, const Agent& v) { WriteFields(w, v, kAgentFields); }
void WriteJson(JsonWriter& w, const Command& v) { WriteFields(w, v, kCommandFields); }
void WriteJson(JsonWriter& w, const ConfigElem& v) { WriteFields(w, v, kConfigElemFields); }
void WriteJson(JsonWriter& w, const ConfigData& v) { WriteFields(w, v, kConfigDataFields); }
void WriteJson(JsonWriter& w, const Host& v) { WriteFields(w, v, kHostFields); }
void WriteJson(JsonWriter& w, const MetricPoint& v) { WriteFields(w, v, kMetricPointFields); }
void WriteJson(JsonWriter& w, const MetricSeries& v) { WriteFields(w, v, kMetricSeriesFields); }
void WriteJson(JsonWriter& w, const HostMetrics& v) { WriteFields(w, v, kHostMetricsFields); }
void WriteJson(JsonWriter& w, const Query& v) { WriteFields(w, v, kQueryFields); }
void WriteJson(JsonWriter& w, const Explain& v) { WriteFields(w, v, kExplainFields); }
void WriteJson(JsonWriter& w, const ExplainError& v) { WriteFields(w, v, kExplainErrorFields); }
void WriteJson(JsonWriter& w, const QueryWarning& v) { WriteFields(w, v, kQueryWarningFields); }
void WriteJson(JsonWriter& w, const RuleResult& v) { WriteFields(w, v, kRuleResultFields); }
void WriteJson(JsonWriter& w, const QuerySample& v) { WriteFields(w, v, kQuerySampleFields); }

// ---- reading ----

void ReadJson(const Json& v, AgentTaskStatus& out) { ReadFields(v, out, kAgentTaskStatusFields); }
// Templates in the header find these readers only by ordinary lookup, since neither Json nor the
// records live in this namespace. The reader of a new record must therefore be declared there
// above the list template.
void ReadJson(const Json& v, AgentStatus& out) { ReadFields(v, out, kAgentStatusFields); }
void ReadJson(const Json& v, Agent& out) { ReadFields(v, out, kAgentFields); }
void ReadJson(const Json& v, Command& out) { ReadFields(v, out, kCommandFields); }
void ReadJson(const Json& v, ConfigElem& out) { ReadFields(v, out, kConfigElemFields); }
void ReadJson(const Json& v, ConfigData& out) { ReadFields(v, out, kConfigDataFields); }
void ReadJson(const Json& v, Host& out) { ReadFields(v, out, kHostFields); }
void ReadJson(const Json& v, MetricPoint& out) { ReadFields(v, out, kMetricPointFields); }
void ReadJson(const Json& v, MetricSeries& out) { ReadFields(v, out, kMetricSeriesFields); }
void ReadJson(const Json& v, HostMetrics& out) { ReadFields(v, out, kHostMetricsFields); }
void ReadJson(const Json& v, Query& out) { ReadFields(v, out, kQueryFields); }
void ReadJson(const Json& v, Explain& out) { ReadFields(v, out, kExplainFields); }
void ReadJson(const Json& v, ExplainError& out) { ReadFields(v, out, kExplainErrorFields); }
void ReadJson(const Json& v, QueryWarning& out) { ReadFields(v, out, kQueryWarningFields); }
void ReadJson(const Json& v, RuleResult& out) { ReadFields(v, out, kRuleResultFields); }
void ReadJson(const Json& v, QuerySample& out) { ReadFields(v, out, kQuerySampleFields); }

// ReadStringMap drops members whose value is neither a string nor null. The dictionary template
// would instead keep such a member with an empty string.
void ReadJson(const Json& v, StringMap& out) { ReadStringMap(v, out); }
void ReadJson(const Json& v, std::string& out) { ReadString(v, out); }

// Being no template, this overload wins over the generic optional reader, which ignores values
// that are not objects. Here they still produce an entry, so a list keeps its length and
// positions: [null, 5, {"id":"a"}] gives an absent rule, a present one and the rule "a".
void ReadJson(const Json& v, std::optional<RuleResult>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    // emplace() replaces a rule already held with a default one, so no old field survives when the
    // new value lacks its key. The reference it returns selects the RuleResult overload, not this
    // one again.
    ReadJson(v, out.emplace());
  }
}

}  // namespace qz::api_client::internal
