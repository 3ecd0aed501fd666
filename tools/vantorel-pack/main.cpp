// vantorel-pack: makes keys, signed archives and wrappers, and inspects wrappers.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "pack/archive_scanner.h"
#include "pack/launch_file_writer.h"
#include "pack/params_block.h"
#include "pack/signer.h"
#include "pack/wrapper_reader.h"
#include "pack/wrapper_writer.h"
#include "util/text.h"

namespace {

// Exit statuses as the general help lists them. Usage errors are the ones found before any file is
// read or written.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr char kToolVersion[] = "vantorel-pack 0.1.0";
constexpr size_t kServerVersionMax = 50;  // the runtime download takes at most 50 characters
// The update URL used when --update-url is not given.
constexpr char kNoUpdateServer[] = "http://0.0.254.254/";

// Prints to standard error and returns the status, so callers can write "return Fail(...)".
int Fail(int status, const std::string& message) {
  fprintf(stderr, "vantorel-pack: %s\n", message.c_str());
  return status;
}

bool IsFile(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a link to a regular file counts. Folders and missing paths give
  // false.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableFolder() {
  std::error_code ec;
  // On failure the folder is ".", so the default launcher becomes "./vantorel".
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "." : self.parent_path().string();
}

// A progress line on standard error, only when it is a terminal.
std::function<void(const std::string&, uint64_t, uint64_t)> MakeProgress() {
  // The null function tells callers to pass no progress callback at all.
  if (!isatty(STDERR_FILENO)) return nullptr;
  return [](const std::string& stage, uint64_t done, uint64_t total) {
    if (total > 0) {
      // The "\r" rewrites the same terminal line; 512 of 2048 done shows 25%. A total of zero
      // prints nothing.
      fprintf(stderr, "\rcompressing %-12s %3d%%", stage.c_str(), static_cast<int>(done * 100 / total));
      if (done == total) fputc('\n', stderr);
    }
    fflush(stderr);
  };
}

// ---- help texts -------------------------------------------------------------------

const std::map<std::string, const char*>& HelpTexts() {
  // Keyed by command name, with "" for the general text. ShowHelp uses at(), which throws on a
  // missing key, so each command in Commands() needs an entry here.
  static const std::map<std::string, const char*> texts = {
      {"", "usage: vantorel-pack COMMAND [OPTIONS]\n"
           "commands:\n"
           "  keygen       make an RSA key pair for signing archives\n"
           "  archive      write the signed, compressed archive of a folder\n"
           "  wrap         write a wrapper: launcher, GU, runtime, application, Params\n"
           "  params       show or change the Params pairs of a wrapper in place\n"
           "  inspect      show the static fields, entries and Params pairs of a wrapper\n"
           "  verify       check the signature of every archive in a wrapper\n"
           "  publish-jre  write a runtime's version file and archive for the update server\n"
           "vantorel-pack COMMAND --help shows the options of a command; --version the version.\n"
           "exit status: 0 done, 1 failed, 2 usage error\n"},
      {"keygen", "usage: vantorel-pack keygen --out NAME [--bits N]\n"
                 "  writes NAME.key (private key, DER), NAME.pub (public key, SubjectPublicKeyInfo\n"
                 "  DER) and NAME.pub.hex (the hex text a wrapper carries); 4096 bits by default\n"},
      {"archive", "usage: vantorel-pack archive --key NAME.key [--level 0-9] DIR OUT\n"
                  "  writes the signed archive of DIR, LZMA-compressed, to OUT (a .p2.l2 file)\n"},
      {"wrap",
       "usage: vantorel-pack wrap --out FILE --app-name NAME --gu DIR --gu-version N [options]\n"
       "  --launcher PATH        launcher executable (default: vantorel beside this tool)\n"
       "  --key NAME.key         sign every archive; the public key goes into the tail\n"
       "  --splash PNG           splash image (default: nativesplash.png of the GU folder)\n"
       "  --cacerts FILE         trust store (default: cacerts of the GU folder, else empty)\n"
       "  --jre DIR --jre-version V --jre-name NAME   embed a Java runtime\n"
       "  --app DIR --app-version N                   embed the application\n"
       "  --install-type perm_user|perm_all|OTHER    (default perm_user)\n"
       "  --update-url URL|D     update server, or D for the Params pair update_url\n"
       "  --min-splash-ms N  --can-override-splash  --skip-system-jre  --required-java N\n"
       "  --silent-word W  --repair-word W  --reinstall-word W\n"
       "  --param NAME=VALUE     add a Params pair (repeatable, kept in order)\n"
       "  --param-file NAME=FILE add a Params pair whose value is the file's content\n"
       "  --level 0-9            LZMA effort (default 6)\n"
       "  launch file, when the GU folder has no VantorelLaunch:\n"
       "  --main-class C  --classpath A:B  --xmx MB  --xms MB  --jvm-option O (repeatable)\n"
       "  --arg A (repeatable)  --compat-class C  --app-binary NAME (default java)\n"},
      {"params", "usage: vantorel-pack params FILE [--set NAME=VALUE]... [--set-file NAME=FILE]...\n"
                 "                                   [--unset NAME]...\n"
                 "  without changes, prints the Params pairs; with them, rewrites only the\n"
                 "  Params block of FILE (through a synced copy renamed over it)\n"},
      {"inspect", "usage: vantorel-pack inspect FILE\n"
                  "  prints the static fields, every embedded entry and the Params pairs\n"},
      {"verify", "usage: vantorel-pack verify FILE\n"
                 "  checks every embedded archive against the public key in the tail;\n"
                 "  exit status 0 only when all of them verify\n"},
      {"publish-jre", "usage: vantorel-pack publish-jre --key NAME.key --jre DIR --name NAME\n"
                      "                                 --version V --out SERVERDIR [--level 0-9]\n"
                      "  writes Vantorel-NAME-version.txt and Vantorel-NAME-V-archive.p2.l2\n"},
  };
  return texts;
}

int ShowHelp(const std::string& command) {
  fputs(HelpTexts().at(command), stdout);
  return kOk;
}

// The last --level wins. Without one, *preset keeps the caller's default. Only a single digit is
// accepted, so "10", "" and "-1" are rejected.
bool ParsePreset(const ParsedArgs& args, uint32_t* preset, std::string* error) {
  auto level = args.One("--level");
  if (!level) return true;
  if (level->size() != 1 || !isdigit(static_cast<unsigned char>((*level)[0]))) {
    *error = "--level " + *level + " is not a number from 0 to 9";
    return false;
  }
  *preset = static_cast<uint32_t>((*level)[0] - '0');
  return true;
}

// "NAME=VALUE" of --param/--set, or "NAME=FILE" of --param-file/--set-file whose
// content is the value (values can be longer than a command-line word may be).
bool ParamFromOption(const std::string& option, const std::string& text, ParamPair* pair, std::string* error) {
  // Whether text is a file name is decided by "-file" in the option's name, which covers
  // --param-file and --set-file.
  auto split = SplitParamAssignment(text);
  if (!split) {
    *error = option + " " + text + " is not " + (option.find("-file") != std::string::npos ? "NAME=FILE" : "NAME=VALUE");
    return false;
  }
  *pair = *split;
  if (option.find("-file") == std::string::npos) return true;
  // The "e" in the mode is the glibc flag for close-on-exec.
  FILE* f = fopen(split->second.c_str(), "rbe");
  if (!f) {
    *error = option + ": cannot open " + split->second + ": " + strerror(errno);
    return false;
  }
  std::string value;
  char buffer[65536];
  size_t got;
  // Read one byte past the limit so an over-long value is still reported by its size.
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0 && value.size() <= kParamValueMax) value.append(buffer, got);
  fclose(f);
  // The file's content replaces the file name as the pair's value. Because reading stops once the
  // size passes kParamValueMax, a huge file is not read whole; the value can exceed the limit by
  // at most one buffer.
  pair->second = std::move(value);
  return true;
}

// ---- keygen -------------------------------------------------------------------------

int Keygen(const ParsedArgs& args) {
  auto out = args.One("--out");
  // Keygen takes no positionals, and --out must be a non-empty base name for the three files.
  if (!out || out->empty() || !args.positionals.empty()) return Fail(kUsage, "keygen needs --out NAME and nothing else");
  int bits = kDefaultKeyBits;
  if (auto text = args.One("--bits")) {
    if (!IsDecimalVersion(*text)) return Fail(kUsage, "--bits " + *text + " is not a number");
    bits = static_cast<int>(ParseDecimal(*text));
  }
  std::string error;
  // The range check runs after parsing, so the default kDefaultKeyBits is checked too. For
  // example, 4095 fails because it is not a multiple of 8.
  if (bits < kMinimumKeyBits || bits > kMaximumKeyBits || bits % 8 != 0) {
    return Fail(kUsage, "--bits " + std::to_string(bits) + " is not a multiple of 8 between " +
                            std::to_string(kMinimumKeyBits) + " and " + std::to_string(kMaximumKeyBits));
  }
  RsaKeyPtr key = GenerateKey(bits, &error);
  // error is filled by whichever of the two calls failed.
  if (!key || !WriteKeyFiles(key.get(), *out, &error)) return Fail(kFailed, error);
  printf("wrote %s.key, %s.pub and %s.pub.hex (%d bits)\n", out->c_str(), out->c_str(), out->c_str(), bits);
  return kOk;
}

// ---- archive and publish-jre ---------------------------------------------------------

// Compresses the folder's signed archive into `out` through a work folder beside it.
int WriteArchiveFile(const std::string& folder, rsa_key* key, uint32_t preset, const std::string& out,
                     const char* stage) {
  std::filesystem::path target(out);
  // The work folder sits beside the output, so the final rename stays within one file system. An
  // output with no folder part, such as "out.p2.l2", uses ".".
  std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string work = parent + "/.vantorel-pack-XXXXXX";
  // mkdtemp replaces the X characters in work's own buffer, so work then names the created folder.
  if (mkdtemp(work.data()) == nullptr) return Fail(kFailed, "cannot create a work folder in " + parent + ": " + strerror(errno));
  std::string error;
  auto progress = MakeProgress();
  // Binds the stage name into the two-argument callback the archiver expects, or passes none when
  // stderr is not a terminal.
  ProgressFn fn = progress ? ProgressFn([&](uint64_t d, uint64_t t) { progress(stage, d, t); }) : nullptr;
  std::string temp = work + "/out.p2.l2";
  bool ok = WriteCompressedFolderArchive(folder, {}, {}, key, preset, work, temp, fn, &error);
  // rename replaces any existing output in one step, so a failed run never leaves a half-written
  // OUT.
  if (ok && rename(temp.c_str(), out.c_str()) != 0) {
    error = "cannot write " + out + ": " + strerror(errno);
    ok = false;
  }
  std::error_code ec;
  // The work folder is removed on success and on failure alike; an error during removal is
  // ignored.
  std::filesystem::remove_all(work, ec);
  return ok ? kOk : Fail(kFailed, error);
}

int Archive(const ParsedArgs& args) {
  auto keyPath = args.One("--key");
  // Exactly two positionals, DIR then OUT. Usage checks come before the key is loaded.
  if (!keyPath || args.positionals.size() != 2) return Fail(kUsage, "archive needs --key NAME.key DIR OUT");
  uint32_t preset = kLzmaDefaultPreset;
  std::string error;
  if (!ParsePreset(args, &preset, &error)) return Fail(kUsage, error);
  const std::string& folder = args.positionals[0];
  if (!std::filesystem::is_directory(folder)) return Fail(kUsage, "folder " + folder + " does not exist");
  RsaKeyPtr key = LoadPrivateKeyFile(*keyPath, &error);
  if (!key) return Fail(kFailed, error);
  return WriteArchiveFile(folder, key.get(), preset, args.positionals[1], "archive");
}

int PublishJre(const ParsedArgs& args) {
  auto keyPath = args.One("--key");
  auto jre = args.One("--jre");
  auto name = args.One("--name");
  auto version = args.One("--version");
  auto out = args.One("--out");
  if (!keyPath || !jre || !name || !version || !out || !args.positionals.empty()) {
    return Fail(kUsage, "publish-jre needs --key, --jre, --name, --version and --out");
  }
  // NAME goes into "-"-separated file names and sits inside the server folder, so "-" and "/" are
  // refused, as is the GU's own component name.
  if (name->empty() || name->find_first_of("-/") != std::string::npos || *name == kGuComponentName) {
    return Fail(kUsage, "runtime name \"" + *name + "\" is empty, is the GU's name or holds \"-\" or \"/\"");
  }
  // The version is written as one line of the version file and also goes into the archive's name,
  // hence the length limit and the refused characters.
  if (version->empty() || version->size() > kServerVersionMax ||
      version->find_first_of(" \r\n-/") != std::string::npos) {
    return Fail(kUsage, "runtime version \"" + *version + "\" must be 1 to 50 characters without spaces, line breaks, \"-\" or \"/\"");
  }
  if (!IsFile(*jre + "/bin/java")) return Fail(kUsage, "runtime folder " + *jre + " has no bin/java");
  if (!std::filesystem::is_directory(*out)) return Fail(kUsage, "server folder " + *out + " does not exist");
  uint32_t preset = kLzmaDefaultPreset;
  std::string error;
  if (!ParsePreset(args, &preset, &error)) return Fail(kUsage, error);
  RsaKeyPtr key = LoadPrivateKeyFile(*keyPath, &error);
  if (!key) return Fail(kFailed, error);
  // For example, name "jre17" and version "17.0.2" give OUT/Vantorel-jre17-17.0.2-archive.p2.l2.
  std::string archive = *out + "/Vantorel-" + *name + "-" + *version + "-archive.p2.l2";
  // WriteArchiveFile has already printed its error, so its status is passed through unchanged.
  if (int status = WriteArchiveFile(*jre, key.get(), preset, archive, "runtime"); status != kOk) return status;
  // The version file goes last, so a client never sees a version without its archive.
  std::string versionFile = *out + "/" + ComponentVersionFile(*name);
  std::string temp = versionFile + ".tmp";
  FILE* f = fopen(temp.c_str(), "we");
  bool ok = f && fputs((*version + "\n").c_str(), f) >= 0;
  // fclose is called even if fputs failed, and either failure counts.
  ok = (f && fclose(f) == 0) && ok;
  // Whatever step fails, the temporary file is removed and the old version file is left in place.
  if (!ok || rename(temp.c_str(), versionFile.c_str()) != 0) {
    unlink(temp.c_str());
    return Fail(kFailed, "cannot write " + versionFile + ": " + strerror(errno));
  }
  printf("wrote %s and %s\n", archive.c_str(), versionFile.c_str());
  return kOk;
}

// ---- wrap ---------------------------------------------------------------------------

bool SplitList(const std::string& text, std::vector<std::string>* items) {
  // Splits on ":" and keeps empty items: "a::b" gives {"a", "", "b"}, "a:" gives {"a", ""}, and ""
  // gives {""}. The "<=" is what produces the trailing empty item.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    items->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// An absent option leaves *value untouched, so the caller's default stands.
bool ParseMegabytes(const ParsedArgs& args, const char* option, int64_t* value, std::string* error) {
  auto text = args.One(option);
  if (!text) return true;
  if (!IsDecimalVersion(*text)) {
    *error = std::string(option) + " " + *text + " is not a number of megabytes";
    return false;
  }
  *value = ParseDecimal(*text);
  return true;
}

// Options used only to build a launch file. Wrap refuses them when the GU folder already holds
// one.
const std::vector<std::string> kLaunchOptions = {"--main-class", "--classpath", "--xmx", "--xms",
                                                 "--jvm-option", "--arg", "--compat-class", "--app-binary"};

bool BuildLaunchSpec(const ParsedArgs& args, LaunchSpec* layout, std::string* error) {
  layout->mainClass = args.One("--main-class").value_or("");
  if (auto cp = args.One("--classpath")) SplitList(*cp, &layout->classpath);
  if (!ParseMegabytes(args, "--xmx", &layout->maxHeapMb, error) ||
      !ParseMegabytes(args, "--xms", &layout->initialHeapMb, error)) {
    return false;
  }
  layout->jvmOptions = args.All("--jvm-option");
  layout->extraArgs = args.All("--arg");
  layout->compatibilityClass = args.One("--compat-class").value_or("");
  // The application binary is "java" unless --app-binary is given.
  layout->appBinary = args.One("--app-binary").value_or("java");
  return true;
}

int Wrap(const ParsedArgs& args) {
  WrapperSpec layout;
  auto out = args.One("--out");
  auto appName = args.One("--app-name");
  auto gu = args.One("--gu");
  auto guVersion = args.One("--gu-version");
  if (!out || !appName || !gu || !guVersion || !args.positionals.empty()) {
    return Fail(kUsage, "wrap needs --out, --app-name, --gu and --gu-version");
  }
  // A runtime needs both its folder and version, and then a name; likewise the application needs
  // both folder and version.
  if (args.One("--jre").has_value() != args.One("--jre-version").has_value()) {
    return Fail(kUsage, "--jre and --jre-version go together");
  }
  if (args.One("--jre") && !args.One("--jre-name")) return Fail(kUsage, "--jre needs --jre-name");
  if (args.One("--app").has_value() != args.One("--app-version").has_value()) {
    return Fail(kUsage, "--app and --app-version go together");
  }
  std::string error;
  if (!ParsePreset(args, &layout.preset, &error)) return Fail(kUsage, error);
  layout.outPath = *out;
  // The default launcher is "vantorel" in this tool's own folder.
  layout.launcherPath = args.One("--launcher").value_or(ExecutableFolder() + "/vantorel");
  layout.guDir = *gu;
  layout.splashPath = args.One("--splash").value_or("");
  layout.cacertsPath = args.One("--cacerts").value_or("");
  layout.jreDir = args.One("--jre").value_or("");
  layout.jreName = args.One("--jre-name").value_or("");
  layout.appDir = args.One("--app").value_or("");
  // Walking ordered keeps --param and --param-file pairs in the order they were given, even when
  // the two kinds alternate.
  for (const auto& [option, text] : args.ordered) {
    if (option != "--param" && option != "--param-file") continue;
    ParamPair pair;
    if (!ParamFromOption(option, text, &pair, &error)) return Fail(kUsage, error);
    layout.params.push_back(std::move(pair));
  }
  StaticFields& f = layout.fields;
  f[kAppName] = *appName;
  f[kAppVersion] = args.One("--app-version").value_or("");
  f[kJreVersion] = args.One("--jre-version").value_or("");
  f[kGuVersion] = *guVersion;
  f[kMinSplashMs] = args.One("--min-splash-ms").value_or("0");
  // Can-override-splash is stored as "1" or "0", but skip-system-jre as "1" or empty.
  f[kCanOverrideSplash] = args.Has("--can-override-splash") ? "1" : "0";
  f[kInstallType] = args.One("--install-type").value_or("perm_user");
  f[kSilentParameter] = args.One("--silent-word").value_or("");
  f[kRequiredJavaVersion] = args.One("--required-java").value_or("");
  f[kUpdateUrl] = args.One("--update-url").value_or(kNoUpdateServer);
  f[kSkipSystemJre] = args.Has("--skip-system-jre") ? "1" : "";
  f[kRepairParameter] = args.One("--repair-word").value_or("");
  f[kReinstallParameter] = args.One("--reinstall-word").value_or("");

  bool launchOptionsGiven = false;
  for (const auto& option : kLaunchOptions) launchOptionsGiven |= args.One(option).has_value();
  // A launch file in the GU folder is used as it is; otherwise one is built from the launch
  // options, and --main-class is then required.
  if (IsFile(*gu + "/" + kLaunchFileName)) {
    if (launchOptionsGiven) {
      return Fail(kUsage, "the GU folder " + *gu + " already holds " + kLaunchFileName +
                              "; leave out the launch options");
    }
  } else {
    LaunchSpec launch;
    std::string bytes;
    if (!BuildLaunchSpec(args, &launch, &error)) return Fail(kUsage, error);
    if (launch.mainClass.empty()) {
      return Fail(kUsage, "the GU folder " + *gu + " has no " + kLaunchFileName + "; give --main-class");
    }
    if (!BuildLaunchFile(launch, &bytes, &error)) return Fail(kUsage, error);
    // layout.launchFile stays empty when the GU folder supplies its own launch file.
    layout.launchFile = bytes;
  }

  // key owns the RSA key for the rest of Wrap, while layout.key only borrows it until WriteWrapper
  // returns.
  RsaKeyPtr key;
  if (auto keyPath = args.One("--key")) {
    key = LoadPrivateKeyFile(*keyPath, &error);
    if (!key) return Fail(kFailed, error);
    // The public key's hex text goes into the static fields, so a reader of the wrapper can check
    // the signatures.
    f[kSignaturePublicKey] = PublicKeyHex(key.get());
    layout.key = key.get();
  }
  // The whole spec is checked before the launcher's existence and before anything is written.
  if (!CheckWrapperSpec(layout, &error)) return Fail(kUsage, error);
  if (!IsFile(layout.launcherPath)) return Fail(kUsage, "launcher " + layout.launcherPath + " does not exist");
  layout.progress = MakeProgress();
  if (!WriteWrapper(layout, &error)) return Fail(kFailed, error);
  printf("wrote %s\n", out->c_str());
  return kOk;
}

// ---- params, inspect, verify -----------------------------------------------------------

void PrintPairs(const std::vector<ParamPair>& pairs) {
  for (const auto& [name, value] : pairs) {
    // Values over 100 bytes are cut to 99 characters plus their size: a 150-byte value prints as
    // 99 characters, then "... (150 bytes)".
    std::string shown = value.size() > 100 ? value.substr(0, 99) + "... (" + std::to_string(value.size()) + " bytes)" : value;
    printf("%s=%s\n", name.c_str(), shown.c_str());
  }
}

int Params(const ParsedArgs& args) {
  if (args.positionals.size() != 1) return Fail(kUsage, "params needs one FILE");
  const std::string& file = args.positionals[0];
  std::vector<ParamEdit> edits;
  std::string error;
  // Edits apply in command-line order, whatever their kind.
  for (const auto& [option, text] : args.ordered) {
    if (option == "--unset") {
      // An --unset is not validated; its value is unused, so it is left empty.
      edits.push_back({false, text, ""});
      continue;
    }
    ParamPair pair;
    // A set is checked as a whole pair before the wrapper is read, so a bad edit fails with a
    // usage status.
    if (!ParamFromOption(option, text, &pair, &error) || !CheckParamPair(pair, &error)) return Fail(kUsage, error);
    edits.push_back({true, pair.first, pair.second});
  }
  WrapperContents contents;
  if (!ReadWrapper(file, &contents, &error)) return Fail(kFailed, error);
  // With no edits, the command only prints the current pairs.
  if (edits.empty()) {
    PrintPairs(contents.params);
    return kOk;
  }
  std::vector<ParamPair> pairs = ApplyParamEdits(contents.params, edits);
  std::string region;
  // The region is built only to reject an invalid set of pairs with a usage status before the file
  // is rewritten.
  if (!BuildParamsRegion(pairs, &region, &error)) return Fail(kUsage, error);
  if (!RewriteWrapperParams(file, pairs, &error)) return Fail(kFailed, error);
  PrintPairs(pairs);
  return kOk;
}

std::string Shown(const std::string& value) {
  // Values over 64 characters show the first 32 and the last 16 with "..." between them, for
  // example 51 characters shown for a 100-character key.
  return value.size() > 64 ? value.substr(0, 32) + "..." + value.substr(value.size() - 16) : value;
}

// "signed", "unsigned" or "damaged: why" for an in-line archive entry.
std::string ArchiveState(const std::string& file, const TailEntry& entry, const std::string& keyHex,
                         bool* verified) {
  ArchiveScan scan;
  std::string error;
  *verified = false;
  // A scan error and a malformed archive are both reported as damaged, before the signature is
  // looked at.
  if (!ScanCompressedArchive(file, entry.offset, entry.length, &scan, &error)) return "damaged: " + error;
  if (!scan.malformed.empty()) return "damaged: " + scan.malformed;
  std::string summary = std::to_string(scan.entries.size()) + " entries, ";
  if (!scan.signatureFound) return summary + "unsigned";
  std::string why;
  *verified = ArchiveSignatureHolds(scan, keyHex, &why);
  return summary + (*verified ? "signed, signature verified" : "signed, NOT verified: " + why);
}

bool IsInlineArchive(const TailEntry& entry) {
  // An entry is an in-line archive when its type is neither 1 nor 2 and its path ends in "p2.l2".
  return entry.type != 1 && entry.type != 2 && entry.path.size() >= 5 &&
         entry.path.compare(entry.path.size() - 5, 5, "p2.l2") == 0;
}

int Inspect(const ParsedArgs& args) {
  if (args.positionals.size() != 1) return Fail(kUsage, "inspect needs one FILE");
  const std::string& file = args.positionals[0];
  WrapperContents contents;
  std::string error;
  if (!ReadWrapper(file, &contents, &error)) return Fail(kFailed, error);
  printf("launcher: %llu bytes\nstatic fields:\n", static_cast<unsigned long long>(contents.launcherSize));
  const auto& table = StaticFieldTable();
  for (size_t i = 0; i < kStaticFieldCount; ++i) {
    // Field i is printed with label i, so StaticFieldTable and contents.fields share one index
    // order.
    printf("  %-22s %s\n", (std::string(table[i].label) + ":").c_str(), Shown(contents.fields[i]).c_str());
  }
  printf("entries:\n");
  for (const TailEntry& entry : contents.entries) {
    bool verified;
    // Zero-length archive entries are listed as "plain", and whether an archive verified does not
    // affect Inspect's exit status.
    std::string state = IsInlineArchive(entry) && entry.length > 0
                            ? ArchiveState(file, entry, contents.fields[kSignaturePublicKey], &verified)
                            : "plain";
    printf("  %-12s %-32s type %lld  %llu bytes  %s\n", entry.component.c_str(), entry.path.c_str(),
           static_cast<long long>(entry.type), static_cast<unsigned long long>(entry.length), state.c_str());
  }
  printf("params (%zu):\n", contents.params.size());
  for (const auto& [name, value] : contents.params) printf("  %s=%s\n", name.c_str(), Shown(value).c_str());
  return kOk;
}

int Verify(const ParsedArgs& args) {
  if (args.positionals.size() != 1) return Fail(kUsage, "verify needs one FILE");
  const std::string& file = args.positionals[0];
  WrapperContents contents;
  std::string error;
  if (!ReadWrapper(file, &contents, &error)) return Fail(kFailed, error);
  const std::string& keyHex = contents.fields[kSignaturePublicKey];
  // Without a public key in the wrapper, nothing can be verified, so the command fails at once.
  if (keyHex.empty()) return Fail(kFailed, file + " carries no public key; its archives are unsigned");
  int failures = 0, checked = 0;
  for (const TailEntry& entry : contents.entries) {
    // Unlike Inspect, Verify also checks zero-length in-line archives.
    if (!IsInlineArchive(entry)) continue;
    bool verified = false;
    std::string state = ArchiveState(file, entry, keyHex, &verified);
    printf("%s %s: %s\n", entry.component.c_str(), entry.path.c_str(), state.c_str());
    ++checked;
    if (!verified) ++failures;
  }
  // A wrapper with no archives fails rather than passing with nothing checked.
  if (checked == 0) return Fail(kFailed, file + " holds no archives");
  if (failures > 0) return Fail(kFailed, std::to_string(failures) + " of " + std::to_string(checked) + " archives in " + file + " do not verify");
  printf("all %d archives verified\n", checked);
  return kOk;
}

// Each command's valued options and flags, which ParseArgs needs, plus the function that runs it.
struct Command {
  std::set<std::string> valued;
  std::set<std::string> flags;
  int (*run)(const ParsedArgs&);
};

const std::map<std::string, Command>& Commands() {
  // Inspect and verify accept no options besides --help, so any other "--" argument is an
  // unknown-option error.
  static const std::map<std::string, Command> commands = {
      {"keygen", {{"--out", "--bits"}, {}, Keygen}},
      {"archive", {{"--key", "--level"}, {}, Archive}},
      {"wrap",
       {{"--out", "--app-name", "--gu", "--gu-version", "--launcher", "--key", "--splash", "--cacerts", "--jre",
         "--jre-version", "--jre-name", "--app", "--app-version", "--install-type", "--update-url",
         "--min-splash-ms", "--silent-word", "--repair-word", "--reinstall-word", "--required-java", "--param", "--param-file",
         "--main-class", "--classpath", "--xmx", "--xms", "--jvm-option", "--arg", "--compat-class",
         "--app-binary", "--level"},
        {"--can-override-splash", "--skip-system-jre"},
        Wrap}},
      {"params", {{"--set", "--set-file", "--unset"}, {}, Params}},
      {"inspect", {{}, {}, Inspect}},
      {"verify", {{}, {}, Verify}},
      {"publish-jre", {{"--key", "--jre", "--name", "--version", "--out", "--level"}, {}, PublishJre}},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments, the general help goes to standard error and the status is a usage error.
  if (args.empty()) {
    fputs(HelpTexts().at(""), stderr);
    return kUsage;
  }
  // A first argument of "--help" or "help" prints the general help to standard output with status
  // 0.
  if (args[0] == "--help" || args[0] == "help") return ShowHelp("");
  if (args[0] == "--version") {
    printf("%s\n", kToolVersion);
    return kOk;
  }
  auto it = Commands().find(args[0]);
  if (it == Commands().end()) return Fail(kUsage, "unknown command " + args[0] + " (see vantorel-pack --help)");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(rest, it->second.valued, it->second.flags, &parsed, &error)) {
    return Fail(kUsage, args[0] + ": " + error);
  }
  // A command's --help is honoured only after its arguments parse, so an unknown option is
  // reported instead of the help.
  if (parsed.help) return ShowHelp(args[0]);
  return it->second.run(parsed);
}
