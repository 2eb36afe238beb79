#include "api_client/records/internal/records_json.h"

namespace qz::api_client::internal {

// ---- writing ----

void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }

void WriteJson(JsonWriter& w, const Json& v) { w.Value(v); }

void WriteJson(JsonWriter& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("status").String(v.Status);
  w.Key("event").String(v.Event);
  w.Key("ts").Unsigned(v.Ts);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid").Signed(v.Pid);
  w.Key("version").String(v.Version);
  w.Key("started").Unsigned(v.Started);
  w.Key("sha").String(v.Sha);
  w.Key("ts").Unsigned(v.Ts);
  w.Key("tasks");
  WriteJson(w, v.Tasks);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Agent& v) {
  w.BeginObject();
  w.Key("agent").String(v.Agent);
  w.Key("osHost").Unsigned(v.OsHost);
  w.Key("targetHost").Unsigned(v.TargetHost);
  w.Key("version").String(v.Version);
  w.Key("currentVersion").String(v.CurrentVersion);
  w.Key("cdnPath").String(v.CDNPath);
  w.Key("checksum").String(v.Checksum);
  w.Key("autoUpgrade").Bool(v.AutoUpgrade);
  w.Key("isSupervisor").Bool(v.IsSupervisor);
  w.Key("running").Bool(v.Running);
  w.Key("enabled").Bool(v.Enabled);
  w.Key("active").Bool(v.Active);
  w.Key("needsRestart").Bool(v.NeedsRestart);
  w.Key("commandsPending").Signed(v.CommandsPending);
  w.Key("status").String(v.Status);
  w.Key("lastSuccessTs").Unsigned(v.LastSuccessTs);
  w.Key("lastErrorTs").Unsigned(v.LastErrorTs);
  w.Key("lastErrorDesc").String(v.LastErrorDesc);
  w.Key("lastErrorEvent").String(v.LastErrorEvent);
  w.Key("lastSeen").Unsigned(v.LastSeen);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Command& v) {
  w.BeginObject();
  w.Key("id").Unsigned(v.Id);
  w.Key("command").String(v.Command);
  w.Key("result").String(v.Result);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("Value").String(v.Value);
  w.Key("Sensitive").Bool(v.Sensitive);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems");
  WriteJson(w, v.Elems);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Host& v) {
  w.BeginObject();
  w.Key("id").Unsigned(v.ID);
  w.Key("uuid").String(v.UUID);
  w.Key("created").Unsigned(v.Created);
  w.Key("updated").Unsigned(v.Updated);
  w.Key("deleted").Unsigned(v.Deleted);
  w.Key("lastSeen").Unsigned(v.LastSeen);
  w.Key("parent").Unsigned(v.Parent);
  w.Key("name").String(v.Name);
  w.Key("type").String(v.Type);
  w.Key("description").String(v.Description);
  w.Key("status").Signed(v.Status);
  w.Key("tags");
  WriteJson(w, v.Tags);
  w.Key("os").String(v.Os);
  w.Key("arch").String(v.Arch);
  if (!v.Options.empty()) {
    w.Key("options");
    WriteJson(w, v.Options);
  }
  w.Key("discovered").Unsigned(v.Discovered);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MetricPoint& v) {
  w.BeginObject();
  w.Key("X").Unsigned(v.X);
  w.Key("Y").Float(v.Y);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MetricSeries& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("startts").Unsigned(v.StartTs);
  w.Key("points");
  WriteJson(w, v.Points);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostMetrics& v) {
  w.BeginObject();
  w.Key("host").Unsigned(v.Host);
  w.Key("metrics");
  WriteJson(w, v.Metrics);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Query& v) {
  w.BeginObject();
  w.Key("id").QuotedUnsigned(v.Id);
  w.Key("created").Unsigned(v.Created);
  w.Key("type").String(v.Type);
  w.Key("digest").String(v.Digest);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Explain& v) {
  w.BeginObject();
  w.Key("id").Signed(v.Id);
  w.Key("selectType").String(v.SelectType);
  w.Key("table").String(v.Table);
  w.Key("partitions").String(v.Partitions);
  w.Key("type").String(v.Type);
  w.Key("possibleKeys").String(v.PossibleKeys);
  w.Key("key").String(v.Key);
  w.Key("keyLen").Signed(v.KeyLen);
  w.Key("ref").String(v.Ref);
  w.Key("rows").Signed(v.Rows);
  w.Key("filtered").Float32(v.Filtered);
  w.Key("extra").String(v.Extra);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ExplainError& v) {
  w.BeginObject();
  w.Key("code").Signed(v.Code);
  w.Key("message").String(v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const QueryWarning& v) {
  w.BeginObject();
  w.Key("level").String(v.Level);
  w.Key("code").Signed(v.Code);
  w.Key("message").String(v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RuleResult& v) {
  w.BeginObject();
  w.Key("id").String(v.Id);
  if (!v.Message.empty()) {
    w.Key("message").String(v.Message);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("query").QuotedUnsigned(v.Query);
  w.Key("db").String(v.Database);
  w.Key("user").String(v.User);
  w.Key("origin").String(v.Origin);
  w.Key("host").Unsigned(v.Host);
  w.Key("ts").Unsigned(v.Ts);
  w.Key("latency").Float(v.Latency);
  w.Key("text");
  if (v.Text) {
    w.String(Base64(*v.Text));
  } else {
    w.Null();
  }
  w.Key("truncated").Bool(v.Truncated);
  if (!v.SampleError.empty()) {
    w.Key("sampleerror").String(v.SampleError);
  }
  if (v.SampleWarnings != 0) {
    w.Key("samplewarnings").Unsigned(v.SampleWarnings);
  }
  if (v.Explain) {
    w.Key("explain");
    WriteJson(w, *v.Explain);
  }
  if (!v.Plan.is_null()) {
    w.Key("plan").Value(v.Plan);
  }
  w.Key("warnings");
  WriteJson(w, v.Warnings);
  w.Key("FailedRules");
  WriteJson(w, v.FailedRules);
  if (v.ExplainError) {
    w.Key("explainError");
    WriteJson(w, *v.ExplainError);
  }
  if (!v.ConnectionId.empty()) {
    w.Key("connectionId").String(v.ConnectionId);
  }
  w.EndObject();
}

// ---- reading ----

namespace {

// forEachMember calls `field` with each member of an object; anything else is ignored.
template <class F>
void forEachMember(const Json& v, F&& field) {
  if (!v.is_object()) {
    return;
  }
  for (const auto& [key, value] : v.items()) {
    field(key, value);
  }
}

}  // namespace

void ReadJson(const Json& v, Agent& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "agent") {
      ReadString(x, out.Agent);
    } else if (k == "osHost") {
      ReadUint64(x, out.OsHost);
    } else if (k == "targetHost") {
      ReadUint64(x, out.TargetHost);
    } else if (k == "version") {
      ReadString(x, out.Version);
    } else if (k == "currentVersion") {
      ReadString(x, out.CurrentVersion);
    } else if (k == "cdnPath") {
      ReadString(x, out.CDNPath);
    } else if (k == "checksum") {
      ReadString(x, out.Checksum);
    } else if (k == "autoUpgrade") {
      ReadBool(x, out.AutoUpgrade);
    } else if (k == "isSupervisor") {
      ReadBool(x, out.IsSupervisor);
    } else if (k == "running") {
      ReadBool(x, out.Running);
    } else if (k == "enabled") {
      ReadBool(x, out.Enabled);
    } else if (k == "active") {
      ReadBool(x, out.Active);
    } else if (k == "needsRestart") {
      ReadBool(x, out.NeedsRestart);
    } else if (k == "commandsPending") {
      ReadInt64(x, out.CommandsPending);
    } else if (k == "status") {
      ReadString(x, out.Status);
    } else if (k == "lastSuccessTs") {
      ReadUint32(x, out.LastSuccessTs);
    } else if (k == "lastErrorTs") {
      ReadUint32(x, out.LastErrorTs);
    } else if (k == "lastErrorDesc") {
      ReadString(x, out.LastErrorDesc);
    } else if (k == "lastErrorEvent") {
      ReadString(x, out.LastErrorEvent);
    } else if (k == "lastSeen") {
      ReadUint32(x, out.LastSeen);
    }
  });
}

void ReadJson(const Json& v, Command& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "id") {
      ReadUint64(x, out.Id);
    } else if (k == "command") {
      ReadString(x, out.Command);
    } else if (k == "result") {
      ReadString(x, out.Result);
    }
  });
}

void ReadJson(const Json& v, Host& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "id") {
      ReadUint64(x, out.ID);
    } else if (k == "uuid") {
      ReadString(x, out.UUID);
    } else if (k == "created") {
      ReadUint32(x, out.Created);
    } else if (k == "updated") {
      ReadUint32(x, out.Updated);
    } else if (k == "deleted") {
      ReadUint32(x, out.Deleted);
    } else if (k == "lastSeen") {
      ReadUint32(x, out.LastSeen);
    } else if (k == "parent") {
      ReadUint64(x, out.Parent);
    } else if (k == "name") {
      ReadString(x, out.Name);
    } else if (k == "type") {
      ReadString(x, out.Type);
    } else if (k == "description") {
      ReadString(x, out.Description);
    } else if (k == "status") {
      ReadInt64(x, out.Status);
    } else if (k == "tags") {
      if (x.is_null()) {
        out.Tags.reset();
      } else if (x.is_array()) {
        out.Tags.emplace();
        for (const Json& tag : x) {
          std::string text;
          ReadString(tag, text);
          out.Tags->push_back(std::move(text));
        }
      }
    } else if (k == "os") {
      ReadString(x, out.Os);
    } else if (k == "arch") {
      ReadString(x, out.Arch);
    } else if (k == "options") {
      ReadStringMap(x, out.Options);
    } else if (k == "discovered") {
      ReadUint32(x, out.Discovered);
    }
  });
}

void ReadJson(const Json& v, Explain& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "id") {
      ReadInt64(x, out.Id);
    } else if (k == "selectType") {
      ReadString(x, out.SelectType);
    } else if (k == "table") {
      ReadString(x, out.Table);
    } else if (k == "partitions") {
      ReadString(x, out.Partitions);
    } else if (k == "type") {
      ReadString(x, out.Type);
    } else if (k == "possibleKeys") {
      ReadString(x, out.PossibleKeys);
    } else if (k == "key") {
      ReadString(x, out.Key);
    } else if (k == "keyLen") {
      ReadInt64(x, out.KeyLen);
    } else if (k == "ref") {
      ReadString(x, out.Ref);
    } else if (k == "rows") {
      ReadInt64(x, out.Rows);
    } else if (k == "filtered") {
      ReadFloat32(x, out.Filtered);
    } else if (k == "extra") {
      ReadString(x, out.Extra);
    }
  });
}

void ReadJson(const Json& v, ExplainError& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "code") {
      ReadInt64(x, out.Code);
    } else if (k == "message") {
      ReadString(x, out.Message);
    }
  });
}

void ReadJson(const Json& v, QueryWarning& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "level") {
      ReadString(x, out.Level);
    } else if (k == "code") {
      ReadInt64(x, out.Code);
    } else if (k == "message") {
      ReadString(x, out.Message);
    }
  });
}

void ReadJson(const Json& v, RuleResult& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "id") {
      ReadString(x, out.Id);
    } else if (k == "message") {
      ReadString(x, out.Message);
    }
  });
}

void ReadJson(const Json& v, QuerySample& out) {
  forEachMember(v, [&out](const std::string& k, const Json& x) {
    if (k == "query") {
      ReadQuotedUint64(x, out.Query);
    } else if (k == "db") {
      ReadString(x, out.Database);
    } else if (k == "user") {
      ReadString(x, out.User);
    } else if (k == "origin") {
      ReadString(x, out.Origin);
    } else if (k == "host") {
      ReadUint64(x, out.Host);
    } else if (k == "ts") {
      ReadUint32(x, out.Ts);
    } else if (k == "latency") {
      ReadFloat(x, out.Latency);
    } else if (k == "text") {
      ReadBase64(x, out.Text);
    } else if (k == "truncated") {
      ReadBool(x, out.Truncated);
    } else if (k == "sampleerror") {
      ReadString(x, out.SampleError);
    } else if (k == "samplewarnings") {
      ReadUint32(x, out.SampleWarnings);
    } else if (k == "explain") {
      if (x.is_null()) {
        out.Explain.reset();
      } else if (x.is_object()) {
        ReadJson(x, out.Explain.emplace());
      }
    } else if (k == "plan") {
      out.Plan = x;
    } else if (k == "warnings") {
      if (x.is_null()) {
        out.Warnings.reset();
      } else if (x.is_array()) {
        ReadJson(x, out.Warnings.emplace());
      }
    } else if (k == "FailedRules") {
      if (x.is_null()) {
        out.FailedRules.reset();
      } else if (x.is_array()) {
        auto& rules = out.FailedRules.emplace();
        for (const Json& item : x) {
          if (item.is_null()) {
            rules.emplace_back();
          } else {
            ReadJson(item, rules.emplace_back().emplace());
          }
        }
      }
    } else if (k == "explainError") {
      if (x.is_null()) {
        out.ExplainError.reset();
      } else if (x.is_object()) {
        ReadJson(x, out.ExplainError.emplace());
      }
    } else if (k == "connectionId") {
      ReadString(x, out.ConnectionId);
    }
  });
}

void ReadJson(const Json& v, StringMap& out) { ReadStringMap(v, out); }

}  // namespace qz::api_client::internal
