#pragma once

namespace setupkit {

// setupkit pack SOURCE-FOLDER PACKAGE-FILE
int RunPack(int argc, char** argv);

// setupkit extract-package PACKAGE-FILE TARGET-FOLDER: runs the unpacking engine on a
// package file, to check a package by hand or from tests.
int RunExtractPackage(int argc, char** argv);

}  // namespace setupkit
