// The process-wide path of the unpack200 tool that packed archive entries need.
#pragma once

#include <string>

// Written by the main thread before the extractions that read it.
void SetUp200Path(const std::string& path);
std::string GetUp200Path();  // "" when never set
