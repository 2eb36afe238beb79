#pragma once

namespace qz::metricagent {

// The licence terms of the open-source components linked into the program, followed by the
// terms-of-service notice; printed by "--license".
const char* LicenseText();

}  // namespace qz::metricagent
