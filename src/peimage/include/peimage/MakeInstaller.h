// Building an installer from a stub executable and package blob files: the work of
// make mode, shared with the vendor tool so that both write the same bytes.
#pragma once

class CCmdLineParser;

// Loads the stub at `stubPath`, appends one section per payload section whose option
// (".init", ".packet") names a blob file in `options`, and writes the image to
// `outPath`. Failures are shown or reported as make mode does; nothing is written
// unless every requested payload was embedded. True when the output was written.
bool MakeInstaller(const CCmdLineParser& options, const char* stubPath, const char* outPath);

// The same with the blob files given directly: `blobPaths[i]` for the payload section
// kPayloadSectionNames[i], nullptr for none.
bool MakeInstaller(const char* const (&blobPaths)[2], const char* stubPath, const char* outPath);

// Called for each blob file once its size is taken and before its bytes are read: the
// moment at which a file changed by another program shows (tests change it here).
using BlobSizedHook = void (*)(const char* path);
void SetBlobSizedHook(BlobSizedHook hook);
