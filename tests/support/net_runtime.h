// Fake Java runtimes and signed runtime archives for download and search tests.
#pragma once

#include <tomcrypt.h>

#include <string>

namespace nettest {

// A runtime folder: bin/java is a shell script that prints `versionText` (as
// `openjdk version "<versionText>"`) to standard error for "-version", appends its
// arguments to <folder>/java-runs.log on every run, and otherwise exits with
// `exitStatus`. With `withUnpack200`, bin/unpack200 exists too.
void MakeFakeRuntime(const std::string& folder, const std::string& versionText, int exitStatus,
                     bool withUnpack200 = true);
// The folder as an LZMA-compressed archive stream signed with the key (".p2.l2").
std::string MakeRuntimeArchive(const std::string& folder, rsa_key* key);

}  // namespace nettest
