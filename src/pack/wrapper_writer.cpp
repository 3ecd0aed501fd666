// Wrapper assembly: everything streamed from files through temporary files, the
// output renamed into place only once complete.
#include "pack/wrapper_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "pack/archive_writer.h"
#include "pack/markers.h"
#include "pack/signer.h"

namespace {

constexpr size_t kCopyChunk = 1 << 20;
// Eighteen nines is below the signed 64-bit maximum of about 9.2 × 10^18, which a nineteen-digit
// number could exceed.
constexpr size_t kMaxVersionDigits = 18;  // stays within a signed 64-bit number
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// "a/b/c" gives "a/b", "/x" gives "/", and a bare "x" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A temporary folder removed with its content on every path out.
struct ScratchFolder {
  std::string path;
  // The path stays empty until mkdtemp has succeeded, so nothing is removed before that; removal
  // errors are ignored.
  ~ScratchFolder() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// Rules are checked in order and the first one broken sets the message.
bool CheckName(const char* what, const std::string& name, std::string* error) {
  if (name.empty()) {
    *error = std::string(what) + " is empty";
    return false;
  }
  if (name.find('-') != std::string::npos) {
    *error = std::string(what) + " \"" + name +
             "\" contains \"-\"; the launcher could never find its folders";
    return false;
  }
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    *error = std::string(what) + " \"" + name + "\" is not usable in a folder name";
    return false;
  }
  if (name == kGuComponentName) {
    *error = std::string(what) + " \"" + name + "\" is the GU's own folder name";
    return false;
  }
  return true;
}

bool CheckFieldSizes(const StaticFields& fields, std::string* error) {
  const auto& table = StaticFieldTable();
  for (size_t i = 0; i < kStaticFieldCount; ++i) {
    const std::string& value = fields[i];
    // buffer includes the reader's NUL, so a value must be strictly shorter; App Name takes at
    // most 1023 bytes.
    if (value.size() >= table[i].buffer) {
      *error = std::string(table[i].label) + " (" + table[i].option + ") \"" +
               (value.size() > 40 ? value.substr(0, 40) + "..." : value) + "\" is " +
               std::to_string(value.size()) + " bytes long; the wrapper holds at most " +
               std::to_string(table[i].buffer - 1);
      return false;
    }
    // A NUL inside a value would end the field early on reading and shift every later field.
    if (value.find('\0') != std::string::npos) {
      *error = std::string(table[i].label) + " holds a NUL byte";
      return false;
    }
  }
  return true;
}

bool CheckPng(const std::string& path, std::string* error) {
  FilePtr f(fopen(path.c_str(), "rbe"));
  uint8_t head[8] = {};
  // A file shorter than eight bytes fails the same way as one with a different signature.
  if (!f || fread(head, 1, 8, f.get()) != 8 || memcmp(head, kPngSignature, 8) != 0) {
    *error = "splash image " + path + " is not a PNG file";
    return false;
  }
  return true;
}

// A sink that refuses any output once the Params marker has gone through it: the
// launcher takes the first occurrence of the marker as the start of the Params block.
class GuardedSink {
 public:
  explicit GuardedSink(FILE* file) : file_(file), scanner_(MarkerText(ParamsMarkerBytes())) {}
  bool Write(const uint8_t* bytes, size_t count) {
    // The chunk is scanned before any byte is written, so a chunk that completes the marker is
    // never written at all.
    if (scanner_.Feed(bytes, count)) return false;
    return count == 0 || fwrite(bytes, 1, count, file_) == count;
  }
  bool MarkerSeen() const { return scanner_.Found(); }
  ByteSink AsSink() {
    // The lambda captures this, so the GuardedSink must outlive any ArchiveWriter that uses it; in
    // WriteWrapper the writer is declared after the sink and destroyed first.
    return [this](const uint8_t* b, size_t n) { return Write(b, n); };
  }

 private:
  FILE* file_;
  MarkerScanner scanner_;
};

// The launcher may contain neither marker: the reader takes the first tail marker as the end of
// the launcher, and the sink refuses the Params marker.
bool CopyLauncher(const std::string& path, GuardedSink& sink, std::string* error) {
  FilePtr in(fopen(path.c_str(), "rbe"));
  if (!in) {
    *error = "cannot open launcher " + path + ": " + strerror(errno);
    return false;
  }
  MarkerScanner tail(MarkerText(TailMarkerBytes()));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunk]);
  size_t got;
  while ((got = fread(buffer.get(), 1, kCopyChunk, in.get())) > 0) {
    // The tail-marker check runs on each chunk before that chunk is written.
    if (tail.Feed(buffer.get(), got)) {
      *error = "launcher " + path + " contains the tail marker; it cannot carry a wrapper tail";
      return false;
    }
    if (!sink.Write(buffer.get(), got)) {
      *error = sink.MarkerSeen() ? "launcher " + path + " contains the Params marker"
                                 : std::string("cannot write the wrapper: ") + strerror(errno);
      return false;
    }
  }
  // fread returns 0 both at end of file and on error; ferror tells them apart.
  if (ferror(in.get())) {
    *error = "cannot read launcher " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool AddVersionEntry(ArchiveWriter& tail, const std::string& component, const std::string& version) {
  return tail.AddBytes(ComponentVersionFile(component), version.data(), version.size());
}

bool AddOptionalFile(ArchiveWriter& tail, const char* entry, const std::string& source) {
  // An empty source still yields a zero-length entry, keeping the GU at the four entries the
  // reader expects.
  if (source.empty()) return tail.AddBytes(entry, "", 0);
  return tail.AddFile(entry, source);
}

}  // namespace

bool IsDecimalVersion(const std::string& text) {
  // One to kMaxVersionDigits characters, all ASCII digits; signs, spaces and dots are refused.
  return !text.empty() && text.size() <= kMaxVersionDigits &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<ParamPair> WrapperParams(const WrapperSpec& layout) {
  std::vector<ParamPair> pairs;
  // "jre_name" comes first, followed by the caller's pairs in their given order.
  if (!layout.jreName.empty()) pairs.emplace_back("jre_name", layout.jreName);
  pairs.insert(pairs.end(), layout.params.begin(), layout.params.end());
  return pairs;
}

bool CheckWrapperSpec(const WrapperSpec& layout, std::string* error) {
  const StaticFields& f = layout.fields;
  if (!CheckFieldSizes(f, error) || !CheckName("application name", f[kAppName], error)) return false;
  if (!IsDecimalVersion(f[kGuVersion])) {
    *error = "GU version \"" + f[kGuVersion] + "\" is not a decimal number";
    return false;
  }
  // An application version must be decimal only when an application is embedded, and must be empty
  // when none is.
  if (!layout.appDir.empty() && !IsDecimalVersion(f[kAppVersion])) {
    *error = "application version \"" + f[kAppVersion] + "\" is not a decimal number";
    return false;
  }
  if (layout.appDir.empty() && !f[kAppVersion].empty()) {
    *error = "an application version needs --app";
    return false;
  }
  if (!f[kMinSplashMs].empty() && !IsDecimalVersion(f[kMinSplashMs])) {
    *error = "minimum splash time \"" + f[kMinSplashMs] + "\" is not a decimal number";
    return false;
  }
  if (!layout.jreDir.empty()) {
    // A runtime version is not limited to digits, but it may not contain the characters the check
    // for folder names also refuses.
    if (f[kJreVersion].empty() || f[kJreVersion].find_first_of("-/") != std::string::npos) {
      *error = "runtime version \"" + f[kJreVersion] + "\" is empty or holds \"-\" or \"/\"";
      return false;
    }
    if (!CheckName("runtime name", layout.jreName, error)) return false;
    // A runtime named like the application would share its folders.
    if (layout.jreName == f[kAppName]) {
      *error = "runtime name \"" + layout.jreName + "\" is the application name";
      return false;
    }
    if (!IsFile(layout.jreDir + "/bin/java")) {
      *error = "runtime folder " + layout.jreDir + " has no bin/java";
      return false;
    }
  } else if (!f[kJreVersion].empty()) {
    *error = "a runtime version needs --jre";
    return false;
  }
  // A runtime name given without --jre is still checked, since it travels in the Params block
  // regardless.
  if (!layout.jreName.empty() && !CheckName("runtime name", layout.jreName, error)) return false;
  if (!IsFolder(layout.guDir)) {
    *error = "GU folder " + layout.guDir + " does not exist";
    return false;
  }
  if (!layout.appDir.empty() && !IsFolder(layout.appDir)) {
    *error = "application folder " + layout.appDir + " does not exist";
    return false;
  }
  if (!layout.splashPath.empty() && !CheckPng(layout.splashPath, error)) return false;
  if (!layout.cacertsPath.empty() && !IsFile(layout.cacertsPath)) {
    *error = "trust store " + layout.cacertsPath + " does not exist";
    return false;
  }
  std::string region;
  // The region is built only to prove that the pairs fit; WriteWrapper builds it again.
  return BuildParamsRegion(WrapperParams(layout), &region, error);
}

bool WriteCompressedFolderArchive(const std::string& folder,
                                  const std::vector<std::pair<std::string, std::string>>& extra,
                                  const std::vector<std::string>& exclude, rsa_key* key,
                                  uint32_t preset, const std::string& tempDir,
                                  const std::string& outPath, const ProgressFn& progress,
                                  std::string* error) {
  // The inner scope closes the plain archive before it is compressed, and an early return closes
  // it too.
  std::string plainPath = tempDir + "/archive.plain";
  {
    FilePtr plain(fopen(plainPath.c_str(), "wbe"));
    if (!plain) {
      *error = "cannot create " + plainPath + ": " + strerror(errno);
      return false;
    }
    ArchiveWriter writer(FileSink(plain.get()));
    TreeOptions options;
    // Excluded names are compared with the relative path as given, so only exact matches are left
    // out.
    options.exclude = [&exclude](const std::string& rel) {
      return std::find(exclude.begin(), exclude.end(), rel) != exclude.end();
    };
    bool ok = writer.AddTree(folder, options);
    // Extra entries go after the folder's own, each added only while every earlier step succeeded.
    for (const auto& [name, bytes] : extra) ok = ok && writer.AddBytes(name, bytes.data(), bytes.size());
    ok = ok && writer.Finish(key);
    if (!ok) {
      *error = writer.Error();
      return false;
    }
    // Flushing here exposes write errors before the compressor reads the file.
    if (fflush(plain.get()) != 0 || ferror(plain.get())) {
      *error = "cannot write " + plainPath + ": " + strerror(errno);
      return false;
    }
  }
  FilePtr out(fopen(outPath.c_str(), "wbe"));
  if (!out) {
    *error = "cannot create " + outPath + ": " + strerror(errno);
    return false;
  }
  bool ok = CompressFileToLzma(plainPath, FileSink(out.get()), preset, progress, error);
  // The uncompressed file is removed whether compression succeeded or not.
  unlink(plainPath.c_str());
  if (ok && (fflush(out.get()) != 0 || ferror(out.get()))) {
    *error = "cannot write " + outPath + ": " + strerror(errno);
    ok = false;
  }
  return ok;
}

bool WriteWrapper(const WrapperSpec& layout, std::string* error) {
  // Validation runs before any file is created, so a bad spec leaves no work folder behind.
  if (!CheckWrapperSpec(layout, error)) return false;
  std::string region;
  if (!BuildParamsRegion(WrapperParams(layout), &region, error)) return false;

  std::string outFolder = FolderOf(layout.outPath);
  ScratchFolder scratch;
  // The work folder sits next to the output so that the final rename stays on one filesystem,
  // where rename cannot fail with EXDEV.
  std::string scratchTemplate = outFolder + "/.vantorel-pack-XXXXXX";
  if (mkdtemp(scratchTemplate.data()) == nullptr) {
    *error = "cannot create a work folder in " + outFolder + ": " + strerror(errno);
    return false;
  }
  scratch.path = scratchTemplate;
  // Without a callback each stage gets a null ProgressFn; stage always points at a string literal,
  // so capturing the pointer is enough.
  auto progressFor = [&layout](const char* stage) -> ProgressFn {
    if (!layout.progress) return nullptr;
    return [&layout, stage](uint64_t done, uint64_t total) { layout.progress(stage, done, total); };
  };

  // The nested archives first, each compressed into a file of its own.
  std::string guArchive = scratch.path + "/gu.p2.l2";
  std::vector<std::pair<std::string, std::string>> guExtra;
  // The generated launch file is both added as an extra and excluded from the folder tree, so the
  // archive holds one copy of it, the generated one.
  if (layout.launchFile) guExtra.emplace_back("VantorelLaunch", *layout.launchFile);
  // Entries 1 and 2 of the GU are its splash image and trust store; a copy inside
  // the nested archive would overwrite a splash image replaced at install time.
  std::vector<std::string> guExclude = {kSplashEntry, kCacertsEntry};
  if (layout.launchFile) guExclude.push_back("VantorelLaunch");
  std::string splash = layout.splashPath;
  // Without an explicit splash image the GU folder's own is used, and without either the entry is
  // empty.
  if (splash.empty() && IsFile(layout.guDir + "/" + kSplashEntry)) splash = layout.guDir + "/" + kSplashEntry;
  std::string cacerts = layout.cacertsPath;
  if (cacerts.empty() && IsFile(layout.guDir + "/" + kCacertsEntry)) cacerts = layout.guDir + "/" + kCacertsEntry;
  if (!WriteCompressedFolderArchive(layout.guDir, guExtra, guExclude, layout.key, layout.preset,
                                    scratch.path, guArchive, progressFor("GU"), error)) {
    return false;
  }
  std::string jreArchive = scratch.path + "/jre.p2.l2";
  if (!layout.jreDir.empty() &&
      !WriteCompressedFolderArchive(layout.jreDir, {}, {}, layout.key, layout.preset, scratch.path,
                                    jreArchive, progressFor("runtime"), error)) {
    return false;
  }
  std::string appArchive = scratch.path + "/app.p2.l2";
  if (!layout.appDir.empty() &&
      !WriteCompressedFolderArchive(layout.appDir, {}, {}, layout.key, layout.preset, scratch.path,
                                    appArchive, progressFor("application"), error)) {
    return false;
  }

  std::string tempOut = scratch.path + "/wrapper";
  FilePtr out(fopen(tempOut.c_str(), "wbe"));
  if (!out) {
    *error = "cannot create " + tempOut + ": " + strerror(errno);
    return false;
  }
  GuardedSink sink(out.get());
  if (!CopyLauncher(layout.launcherPath, sink, error)) return false;
  // The head is the tail marker followed by each field and a NUL, in table order, the layout
  // ReadWrapper parses.
  std::string head = MarkerText(TailMarkerBytes());
  for (const std::string& field : layout.fields) {
    head += field;
    head.push_back('\0');
  }
  ArchiveWriter tail(sink.AsSink());
  // The entry order is the one ReadWrapper expects: splash image, trust store, GU archive and GU
  // version, then the runtime archive, then the application archive and its version.
  bool ok = sink.Write(reinterpret_cast<const uint8_t*>(head.data()), head.size()) &&
            AddOptionalFile(tail, kSplashEntry, splash) && AddOptionalFile(tail, kCacertsEntry, cacerts) &&
            tail.AddFile(kGuArchiveEntry, guArchive) &&
            AddVersionEntry(tail, kGuComponentName, layout.fields[kGuVersion]);
  if (ok && !layout.jreDir.empty()) ok = tail.AddFile(kJreArchiveEntry, jreArchive);
  if (ok && !layout.appDir.empty()) {
    ok = tail.AddFile(kAppArchiveEntry, appArchive) &&
         AddVersionEntry(tail, layout.fields[kAppName], layout.fields[kAppVersion]);
  }
  if (!ok) {
    *error = sink.MarkerSeen() ? "the Params marker occurs inside the embedded data; change an input and pack again"
             : !tail.Error().empty() ? tail.Error()
                                     : std::string("cannot write the wrapper: ") + strerror(errno);
    return false;
  }
  // The region goes straight to the file, bypassing the GuardedSink, which would refuse the Params
  // marker the region holds; fsync makes the data durable before the rename.
  if (fwrite(region.data(), 1, region.size(), out.get()) != region.size() || fflush(out.get()) != 0 ||
      fsync(fileno(out.get())) != 0 || fchmod(fileno(out.get()), 0755) != 0) {
    *error = "cannot write " + tempOut + ": " + strerror(errno);
    return false;
  }
  // release hands the stream to fclose so FilePtr does not close it again, and close errors still
  // count.
  if (fclose(out.release()) != 0) {
    *error = "cannot write " + tempOut + ": " + strerror(errno);
    return false;
  }
  // rename replaces any existing file at outPath in one step; the scratch folder, now without the
  // wrapper, is removed when the function returns.
  if (rename(tempOut.c_str(), layout.outPath.c_str()) != 0) {
    *error = "cannot move the wrapper to " + layout.outPath + ": " + strerror(errno);
    return false;
  }
  return true;
}
