#pragma once

// Removes a folder tree through the shell; true when the shell reports success. Refuses
// a path that does not fit its 1024-byte list instead of cutting it.
bool DeleteFolderTree(const char* folder);
