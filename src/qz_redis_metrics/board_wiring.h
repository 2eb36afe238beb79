#pragma once

// The wiring of the agent's status board and status endpoint (agents/board): what the entry
// calls to feed the board from the agent's parts and to open and close the endpoint. The
// endpoint listens at board::SocketPath(run-dir, "qz-redis-metrics", host-id), that is
// RUN-DIR/status/qz-redis-metrics_HOSTID, and answers the qz-status tool.
//
// The functions may be called from any task; the board is process-wide.

#include <functional>
#include <memory>

#include "agents/common/endpoints.h"
#include "agents/common/polytick/polytick.h"
#include "agents/metricagent/connect_to_db.h"
#include "api_client/records/event.h"
#include "core/aggregator/sender.h"
#include "core/loop/loop.h"
#include "qz_redis_metrics/info_extended.h"

namespace qz::redis_metrics {

// WatchApiErrors makes every failed API call the board's last API error. An answer of HTTP
// 401 means the service refused the agent's token: the board's text says so, and so does a
// warning logged before the caller's own line about the first such failure (again after a
// call has failed otherwise). Call it before the first API call.
void WatchApiErrors();

// The endpoint serves on the loop given.
//
// OpenStatusEndpointEarly opens the endpoint as soon as the options are parsed (host-id and
// run-dir known), before the configuration stored at the service is fetched, so that
// qz-status answers from the agent's first moment and says what it waits for. A failure is
// logged and the agent goes on without it.
void OpenStatusEndpointEarly(loop::Loop& loop);

// StartStatusEndpoint completes the board's sources from the settings after the option set-up
// and opens the endpoint, or moves it when the stored configuration changed run-dir; a
// failure is logged and the agent goes on without it.
void StartStatusEndpoint(loop::Loop& loop, std::shared_ptr<common::polytick::Ticker> ticker);

// NoteLocalCredentials records that the agent uses the Redis credentials given on the host in
// the file at path, which the board names while the agent connects.
void NoteLocalCredentials(std::string path);

// StopStatusEndpoint closes the endpoint and removes its socket. The endpoint stays closed:
// a StartStatusEndpoint that comes later (a stop request during start-up) opens none.
void StopStatusEndpoint();

// The aggregator sender's observer that counts samples on the board.
aggregator::SampleObserver StatusSampleObserver();

// NoteRedisEndpoint records the endpoint in use (masked) and keeps its password out of every
// text the board shows.
void NoteRedisEndpoint(const common::Endpoint& endpoint);

// The connection rounds' observer that makes each failed round the board's last connection
// error: the endpoint tried, masked, and the error, as the connection log lines show them.
// The endpoint's password is kept out of every text the board shows.
metricagent::RoundFailureObserver ConnectErrorObserver();

// The INFO collector's observer of the server's state changes (with the extended metrics):
// each becomes the board's latest state change, as "Type: Message".
std::function<void(const api_client::Event&)> StateChangeObserver();

// The INFO collector's observer of what each reply says of the server's state (with the
// extended metrics): the board's view of the server that qz-status shows.
std::function<void(const ServerReading&)> ServerReadingObserver();

}  // namespace qz::redis_metrics
