// Names of the payload sections, in the order make mode appends them and the payload
// table lists them.
#pragma once

constexpr const char* kPayloadSectionNames[2] = {".init", ".packet"};
