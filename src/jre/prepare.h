// Making a runtime folder ready: executable java, class-data archive, trust store, unpack tool.
#pragma once

#include <string>

std::string MakeJavaExecutable(const std::string& jreFolder);
void RegenerateJsa(const std::string& jreFolder);
void OverrideCACerts(const std::string& overrideFile, const std::string& jreFolder);
std::string LocateUnpack200(bool permAll, const std::string& jreFolder);
// Whether an installed runtime looks intact (java plus rt.jar or a modules image).
bool IsRuntimeIntact(const std::string& jreFolder);
