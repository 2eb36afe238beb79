/*
 * Turns an Event into JSON text and back, with kEventFields as the one table behind both
 * directions. Writing walks that table in order. Reading parses the text into a document first,
 * insists on an object, then lets the strict readers fill a fresh record. A failure at any of
 * these steps comes back as an error value, and no partly filled Event reaches the caller.
 */
#include "api_client/records/event.h"

#include <utility>

#include "api_client/records/internal/fields.h"
#include "api_client/records/internal/json.h"
#include "api_client/records/internal/records_json.h"

namespace qz::api_client {

namespace {

using internal::FieldOf;
using internal::Form;
using internal::Omit;

// The JSON form of an Event, in key order.
constexpr internal::Field<Event> kEventFields[] = {
    FieldOf<&Event::Start>("start"),
    FieldOf<&Event::UUID>("uuid"),
    FieldOf<&Event::Host>("host"),
    FieldOf<&Event::Type>("type"),
    FieldOf<&Event::Category, Form::kNatural, Omit::kWhenZero>("category"),
    FieldOf<&Event::Metric>("metric"),
    FieldOf<&Event::Duration>("duration"),
    FieldOf<&Event::Level>("level"),
    FieldOf<&Event::Score>("score"),
    FieldOf<&Event::Digest, Form::kQuotedDecimal>("digest"),
    FieldOf<&Event::Message>("message"),
    FieldOf<&Event::Meta>("meta"),
    FieldOf<&Event::Action, Form::kNatural, Omit::kWhenZero>("action"),
    FieldOf<&Event::Alert, Form::kNatural, Omit::kWhenZero>("alert"),
    FieldOf<&Event::Internal, Form::kNatural, Omit::kWhenZero>("internal"),
};

// Keeps the inner reason at the end, as in: invalid event JSON: "start" must be an unsigned
// integer.
Error invalid(const Error& why) { return Error("invalid event JSON: " + why.Message()); }

}  // namespace

namespace internal {

void WriteJson(JsonWriter& w, const Event& event) { WriteFields(w, event, kEventFields); }

}  // namespace internal

Result<std::string> MarshalEvent(const Event& event) { return internal::MarshalJson(event); }

Result<std::string> MarshalEventLine(const Event& event) {
  auto text = MarshalEvent(event);
  if (text) {
    text->push_back('\n');
  }
  return text;
}

Result<Event> UnmarshalEvent(std::string_view text) {
  auto doc = internal::ParseJsonDocument(text);
  if (!doc) {
    return std::unexpected(invalid(doc.error()));
  }
  // Needed because [] or 3 is valid JSON too: iterating it finds no known key, so the strict
  // reader would succeed and return an all-zero event.
  if (!doc->is_object()) {
    return Fail("invalid event JSON: not an object");
  }
  Event event;
  if (auto ok = internal::ReadFieldsStrict(*doc, event, kEventFields); !ok) {
    return std::unexpected(invalid(ok.error()));
  }
  return event;
}

}  // namespace qz::api_client
