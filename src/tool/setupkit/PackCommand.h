#pragma once

#include "packer/Packer.h"
#include "setupkit/Arguments.h"

namespace setupkit {

// setupkit pack FOLDER -o PACKAGE [--best] [--jobs N]
int RunPack(int argc, char** argv);

// setupkit extract-package PACKAGE -o FOLDER: runs the unpacking engine on a package
// file, to check a package by hand or from tests.
int RunExtractPackage(int argc, char** argv);

// The packing options that pack and build share.
constexpr OptionRule kBestOption = {"best", 0, false};
constexpr OptionRule kJobsOption = {"jobs", 'j', true};

// --best and --jobs into `options`; false after printing why a value is wrong.
bool PackOptionsFrom(const Arguments& args, const char* command, packer::PackOptions& options);

// A percentage line on a terminal while packing, unless quiet; and its removal.
void ShowPackProgress(bool quiet, packer::PackOptions& options);
void ClearPackProgress(const packer::PackOptions& options);

}  // namespace setupkit
