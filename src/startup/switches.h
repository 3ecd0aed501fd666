// Developer switches that exercise single subsystems without the Extractor.
#pragma once

#include <string>

int RunExtractTest();                                  // "--brisquel-extracttest"
int RunDownloadTest2(const std::string& url);          // "--brisquel-downloadtest2"
int RunDownloadTest(const std::string& url);           // "--brisquel-downloadtest"
[[noreturn]] void RunArchProbe();                      // "--test-macos-arch"
[[noreturn]] void RunSplashDemo();                     // "-TESTSPLASH"
