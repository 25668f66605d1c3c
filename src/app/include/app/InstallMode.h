#pragma once

// Removes a folder tree that the run created, never through a link inside it; true when
// everything went.
bool DeleteFolderTree(const char* folder);
