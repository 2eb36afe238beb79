#pragma once

// The event record belongs to the records package; users of the client may keep naming it
// through this header.

#include "api_client/records/event.h"
