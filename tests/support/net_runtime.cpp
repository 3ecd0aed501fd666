// Fake Java runtimes and signed runtime archives for download and search tests.
#include "support/net_runtime.h"

#include <sys/stat.h>

#include <stdexcept>

#include "pack/archive_writer.h"
#include "pack/byte_sink.h"
#include "pack/lzma_encoder.h"
#include "support/net_servers.h"

namespace nettest {

void MakeFakeRuntime(const std::string& folder, const std::string& versionText, int exitStatus,
                     bool withUnpack200) {
  // mkdir results are not checked, so an existing folder is reused and the files below are
  // overwritten in place.
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/bin").c_str(), 0755);
  mkdir((folder + "/lib").c_str(), 0755);
  std::string runs = folder + "/java-runs.log";
  // Every run appends one line holding all its arguments joined by spaces; "-version" is
  // recognised only as the first argument and always exits 0, while any other call exits with
  // exitStatus, e.g. 3 for MakeFakeRuntime(dir, "17.0.2", 3).
  std::string script = "#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '" + runs + "'\n"
                       "if [ \"$1\" = -version ]; then\n"
                       "  echo 'openjdk version \"" + versionText + "\" 2024-01-01' >&2\n"
                       "  echo 'OpenJDK Runtime Environment' >&2\n"
                       "  exit 0\n"
                       "fi\n"
                       "exit " + std::to_string(exitStatus) + "\n";
  WriteFile(folder + "/bin/java", script, 0755);
  WriteFile(folder + "/lib/modules", "modules image");
  if (withUnpack200) WriteFile(folder + "/bin/unpack200", "#!/bin/sh\nexit 0\n", 0755);
}

std::string MakeRuntimeArchive(const std::string& folder, rsa_key* key) {
  std::string archive;
  {
    // The writer lives in its own block so it is gone before `archive` is read for compression; a
    // failing AddTree or Finish throws with the writer's message.
    ArchiveWriter writer(StringSink(&archive));
    if (!writer.AddTree(folder) || !writer.Finish(key)) throw std::runtime_error(writer.Error());
  }
  std::string compressed;
  LzmaEncoder encoder;
  // The archive's full size is given to Start before any bytes are written; any failing step
  // throws with the encoder's message.
  if (!encoder.Start(StringSink(&compressed), archive.size()) ||
      !encoder.Write(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()) || !encoder.Finish()) {
    throw std::runtime_error(encoder.Error());
  }
  return compressed;
}

}  // namespace nettest
