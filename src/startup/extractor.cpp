// The Extractor: reads the wrapper, installs what is newer, launches. Never returns.
#include "startup/extractor.h"

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "archive/unpack_tool.h"
#include "jre/prepare.h"
#include "jre/search.h"
#include "launch/launch.h"
#include "launch/launch_file.h"
#include "net/update_server.h"
#include "splash/png_image.h"
#include "splash/splash.h"
#include "startup/install_locations.h"
#include "startup/property_block.h"
#include "startup/wrapper_tail.h"
#include "util/encoding.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace {

constexpr size_t kOverrideNameSize = 500;
// Counts of static fields: a field is used only when tail.fieldsRead reaches its number, so a tail
// that holds fewer fields leaves the later ones ignored. For example, fieldsRead 6 allows the key
// but not can_override_splash.
constexpr int kSignatureKeyField = 6;       // fields read up to and including the key
constexpr int kCanOverrideSplashField = 7;
constexpr int kRequiredJavaField = 10;

// Everything one run works with, from the properties to the component folders.
struct Run {
  std::string programName;             // as started, used to open the program's file
  std::vector<std::string> passWords;  // command-line words after the program name
  bool prepareOnly = false;            // install only, no UI and no launch
  std::string wrapperPath;             // absolute path of the program's file
  PropertyBlock properties;            // handed to the launched application
  DynamicState dynamic;                // what the Params block set
  WrapperTail tail;                    // the static fields
  PipeRef tailStream;                  // archive entries are taken from here in order
  std::string updateUrl;               // the update URL in use
  std::string staticUrlForLaunch;      // "Update URL", with the "/" when it is in use
  std::string dynamicUrlForLaunch;     // dynamic URL, with the "/" when it is in use
  // Starts from the Params block and is also switched on when the tail's silent word appears among
  // passWords. It adds show_no_ui to the properties and keeps the splash hidden.
  bool silent = false;
  bool repair = false;
  bool reinstall = false;
  // True when the tail names a GU version. Without one this run can only launch a GU that is
  // already installed.
  bool guEmbedded = false;
  // True when the tail names an application version; the application's entries then follow the
  // runtime entry in the tail.
  bool offline = false;
  bool permAll = false;
  // Starts from the Params block and may be replaced by the JreNameOverride file. It selects
  // runtime folders by name.
  std::string jreName;
  std::string masterFolder;
  int lockFd = -1;                     // exclusive lock on the master folder
  // Folder names, not paths, of the newest installed GU and runtime. latestJre is cleared when
  // that runtime is found damaged.
  std::optional<std::string> latestGu;
  std::optional<std::string> latestJre;
  // Final paths built with ComponentFolderName; the temporary folders are renamed onto these.
  std::string guFolder;
  std::string appFolder;
  std::string jreFolder;
  // Trust store extracted with the GU. It is set once the GU folder is known and is later copied
  // into a newly set up runtime.
  std::string cacertsPath;
};

// properties is stored as a pointer to run's block, so the context is valid only while run is.
LaunchContext MakeLaunchContext(const Run& run, const std::string& folderName) {
  LaunchContext context;
  context.masterFolder = run.masterFolder;
  context.properties = &run.properties;
  context.passWords = run.passWords;
  context.folderName = folderName;
  context.staticUpdateUrl = run.staticUrlForLaunch;
  context.dynamicUpdateUrl = run.dynamicUrlForLaunch;
  context.hasDynamicUpdateUrl = run.dynamic.hasUpdateUrl;
  context.jreName = run.jreName;
  context.wrapperPath = run.wrapperPath;
  return context;
}

void AddStatic(Run& run, const char* name, const std::string& value) {
  // A failed add is only logged; the run goes on without that property.
  if (!AddStaticProperty(run.properties, name, value)) {
    LogLine("[Extractor] No room left in the property block, dropped %s\n", name);
  }
}

// Copies each static tail field into the property block under a fixed name for the launched
// application. show_no_ui is added only on silent runs.
void AddStaticProperties(Run& run) {
  LogLine("[Extractor] Setting up static properties\n");
  const WrapperTail& tail = run.tail;
  AddStatic(run, "update_url", tail.updateUrl);
  AddStatic(run, "install_type", tail.installType);
  AddStatic(run, "min_splash_ms", tail.minSplashMs);
  AddStatic(run, "vtsig_public_key", tail.signaturePublicKey);
  AddStatic(run, "can_override_splash", tail.canOverrideSplash);
  AddStatic(run, "app_name", tail.appName);
  AddStatic(run, "wrapper_app_version", tail.appVersion);
  AddStatic(run, "wrapper_gu_version", tail.guVersion);
  AddStatic(run, "silent_parameter", tail.silentParameter);
  AddStatic(run, "java_version", tail.requiredJavaVersion);
  AddStatic(run, "skip_system_jre", tail.skipSystemJre);
  if (run.silent) AddStatic(run, "show_no_ui", "true");
}

// Converts the tail's hex key to bytes and installs it as the archive verification key. With fewer
// than six fields read, or an empty hex string, no key is set, and the null installed at the start
// of Extractor stays.
void ImportSignatureKey(const Run& run) {
  if (run.tail.fieldsRead < kSignatureKeyField) {
    LogLine("[Extractor] Public key empty (no public key)\n");
    return;
  }
  const std::string& hex = run.tail.signaturePublicKey;
  if (hex.empty()) {
    LogLine("[Extractor] Public key length %d (no public key)\n", 0);
    return;
  }
  // Two hex digits make one byte, plus slack. A 10-character hex string gets a 7-byte buffer, and
  // HexToBytes reports how many bytes it filled.
  std::vector<uint8_t> der(hex.size() / 2 + 2, 0);
  int count = HexToBytes(der.data(), der.size(), hex);
  LogLine("[Extractor] Processed public key of length %d\n", count);
  LogLine("[Extractor] Hex: %s\n", hex.c_str());
  // Only the filled count is passed, so the slack bytes are not part of the key. A null import
  // result is still installed and is logged with fingerprint 0.
  rsa_key* key = ImportPublicKey(der.data(), static_cast<size_t>(count));
  SetArchivePublicKey(key);
  LogLine("[Extractor] Public Key: %08X\n", key != nullptr ? PublicKeyFingerprint(key) : 0u);
}

// Steps that read what the program carries: dynamic, then static properties.
void ReadProperties(Run& run) {
  // The Params block comes first. Its silent, repair and reinstall values are a starting point
  // that the tail's words can turn on but never off.
  ReadDynamicProperties(run.programName, run.properties, run.dynamic);
  run.jreName = run.dynamic.jreName;
  run.silent = run.dynamic.silent;
  run.repair = run.dynamic.repair;
  run.reinstall = run.dynamic.reinstall;
  if (run.prepareOnly) {
    LogLine("[Extractor] This is an elevated run purely to prepare an installation. Will not show UI or launch an app\n");
  }
  LogLine("\n");
  LogStepStart("Extracting wrapper tail");
  // The stream stays open in run.tailStream; later steps read the archive entries that follow
  // these static fields from it, in order.
  run.tailStream = OpenTailStream(run.programName);
  run.tail = ReadStaticFields(*run.tailStream);
  const WrapperTail& tail = run.tail;
  if (!tail.requiredJavaVersion.empty()) {
    LogLine("[Extractor] Required Java version %s\n", tail.requiredJavaVersion.c_str());
  }
  if (!tail.skipSystemJre.empty()) LogLine("[Extractor] Skipping System JRE\n");
  // The literal "D" as the tail's URL means the dynamic URL from the Params block is used instead.
  if (tail.updateUrl != "D") {
    LogLine("[Extractor] Will use Static Update URL: %s\n", tail.updateUrl.c_str());
    run.updateUrl = tail.updateUrl;
  } else {
    LogLine("[Extractor] Will use Dynamic Update URL: %s\n", run.dynamic.updateUrl.c_str());
    run.updateUrl = run.dynamic.updateUrl;
  }
  // Each flag is true if either source sets it. For example, dynamic silent false plus a pass word
  // that equals the silent word in any letter case gives true.
  run.silent = run.silent || MatchesWord(tail.silentParameter, run.passWords);
  run.repair = run.repair || MatchesWord(tail.repairParameter, run.passWords);
  run.reinstall = run.reinstall || MatchesWord(tail.reinstallParameter, run.passWords);
  LogLine("[Extractor] Silent install is %d\n", run.silent ? 1 : 0);
  LogLine("[Extractor] Repair install is %d\n", run.repair ? 1 : 0);
  LogLine("[Extractor] Reinstall is %d\n", run.reinstall ? 1 : 0);
  LogStepEnd("Extracting tail");
  // Runs after the flags are settled, so show_no_ui reflects both sources.
  AddStaticProperties(run);
  ImportSignatureKey(run);
  run.guEmbedded = !tail.guVersion.empty();
  run.offline = !tail.appVersion.empty();
  run.permAll = IsPermAll(tail.installType);
}

// Adds a trailing slash to the URL in use, then records both URLs for the launch: the one in use
// carries the slash and the other keeps its raw value. For example, static "D" with dynamic
// "srv/u" gives static "D" and dynamic "srv/u/".
void SettleUpdateUrl(Run& run) {
  LogLine("[Extractor] Update URL is currently '%s'\n", run.updateUrl.c_str());
  // An empty URL stays empty.
  if (!run.updateUrl.empty() && run.updateUrl.back() != '/') run.updateUrl += "/";
  LogLine("[Extractor] Update URL is now '%s'\n", run.updateUrl.c_str());
  bool staticInUse = run.tail.updateUrl != "D";
  run.staticUrlForLaunch = staticInUse ? run.updateUrl : run.tail.updateUrl;
  run.dynamicUrlForLaunch = staticInUse ? run.dynamic.updateUrl : run.updateUrl;
}

// Reads an optional replacement runtime name from VTApps/JreNameOverride under the master folder.
// A missing file keeps the current name.
void ApplyJreNameOverride(Run& run) {
  std::string path = JoinPath(run.masterFolder, "VTApps", "JreNameOverride");
  // The "e" in the mode opens the file close-on-exec, so a launched process does not inherit it.
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    LogLine("[JREOverride] No JRE name override, will continue to use %s\n", run.jreName.c_str());
    return;
  }
  LogLine("[JREOverride] Processing JRE Override file (JreNameOverride)\n");
  std::string name = ReadFileString(file, "JRE Name Override", kOverrideNameSize);
  std::fclose(file);
  // "-", an empty name and a name with a slash are rejected. A slash would put a path separator
  // into the runtime folder name that ComponentFolderName builds.
  if (name == "-") {
    LogLine("[JREOverride] Ignoring JRE name -, keeping %s\n", run.jreName.c_str());
  } else if (name.empty()) {
    LogLine("[JREOverride] Ignoring empty JRE name, keeping %s\n", run.jreName.c_str());
  } else if (name.find('/') != std::string::npos) {
    LogLine("[JREOverride] Ignoring JRE name %s with a '/', keeping %s\n", name.c_str(), run.jreName.c_str());
  } else {
    run.jreName = name;
    LogLine("[JREOverride] JRE name overriden to %s\n", run.jreName.c_str());
  }
}

// Shared and master folders, repair or reinstall, the log file and the JRE name.
void LocateInstallation(Run& run) {
  // The name is a folder name; with a "/" the master folder could lie anywhere.
  if (run.tail.appName.find('/') != std::string::npos) {
    LogHighlighted("[Extractor] App name %s holds a '/', refusing to install\n", run.tail.appName.c_str());
    ExitProcess(1);
  }
  // Needs the install type, app name and URLs that ReadProperties supplied.
  std::string shared = ResolveSharedDir(run.tail.installType);
  LogLine("[Extractor] Shared dir is %s\n", shared.c_str());
  SettleUpdateUrl(run);
  run.masterFolder = JoinPath(shared, "Vantorel-" + run.tail.appName);
  LogLine("[Extractor] Master folder is %s\n", run.masterFolder.c_str());
  // Repair or reinstall runs before the folders and the log file are created, so a master folder
  // removed by a reinstall is recreated just after.
  if (run.repair || run.reinstall) RepairOrReinstall(run.masterFolder, run.reinstall);
  EnsureFolder(run.masterFolder);
  CreateStandardSubfolders(run.masterFolder);
  OpenLogFile(run.masterFolder);
  // The override file is read only after any repair or reinstall has acted on the master folder.
  ApplyJreNameOverride(run);
}

// Moves a runtime that lacks its java program or its class library into "Damaged".
void SetAsideBrokenRuntime(Run& run) {
  // Checked only when the tail carries a GU, since only such a run can install a replacement
  // runtime.
  if (!run.guEmbedded || !run.latestJre) return;
  std::string folder = JoinPath(run.masterFolder, *run.latestJre);
  if (IsRuntimeIntact(folder)) return;
  std::string damaged = JoinPath(run.masterFolder, "Damaged");
  if (!FileExists(damaged)) EnsureFolder(damaged);
  // The runtime is moved, not deleted, keeping its folder name under Damaged.
  Rename(folder, JoinPath(damaged, *run.latestJre));
  LogLine("[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n");
  // Clearing latestJre makes DecideToExtract choose extraction and makes SetUpRuntime build a new
  // runtime.
  run.latestJre.reset();
}

void FindInstalled(Run& run) {
  if (run.guEmbedded) {
    LogLine("[Extractor] DeruvezUviroro version is %s\n", run.tail.guVersion.c_str());
  } else {
    LogLine("[Extractor] No DeruvezUviroro embedded, we are just a launcher\n");
  }
  if (run.offline) {
    LogLine("[Extractor] OFFLINE wrapper: App version is %s\n", run.tail.appVersion.c_str());
  } else {
    LogLine("[Extractor] ONLINE wrapper: No App embedded, GU will download and run\n");
  }
  LogLine("[Extractor] Checking for a latest valid GU\n");
  // Each result is the matching folder name with the highest parsed version, or none.
  run.latestGu = PickFolder(run.masterFolder, "Vantorel");
  run.latestJre = PickFolder(run.masterFolder, run.jreName);
  SetAsideBrokenRuntime(run);
}

// Releases the lock and closes the tail stream before launching, so a waiting run can go on while
// this GU runs. A prepare-only run just exits with status 0.
[[noreturn]] void LaunchAndExit(Run& run, const std::string& guFolderName) {
  UnlockMasterFolder(run.lockFd);
  run.lockFd = -1;
  ClosePipe(*run.tailStream);
  if (!run.prepareOnly) LaunchGU(MakeLaunchContext(run, guFolderName));
  ExitProcess(0);
}

// Returns the created folder or, when creation failed, a name computed the same way so it can
// still be logged. created tells the caller which case it is.
std::string CreateTempOrName(const std::string& masterFolder, bool* created) {
  std::optional<std::string> temp = CreateTempFolder(masterFolder);
  *created = temp.has_value();
  return temp ? *temp : TempFolderName(masterFolder);
}

// Moves a finished temporary folder to its final name, its files on disk first.
void PutInPlace(const std::string& temp, const std::string& folder) {
  // Flushing before the rename keeps a final-named folder from existing while its files are not
  // yet on disk.
  MakeFolderDurable(temp);
  Rename(temp, folder);
}

// Extracts the GU's four tail entries into a fresh temporary folder and renames it to its
// versioned final name. It also fixes the application folder name that ExtractApp uses.
void ExtractGu(Run& run) {
  EnsureFolder(run.masterFolder);
  CreateStandardSubfolders(run.masterFolder);
  run.guFolder = ComponentFolderName(run.masterFolder, "Vantorel", run.tail.guVersion);
  run.appFolder = ComponentFolderName(run.masterFolder, run.tail.appName, run.tail.appVersion);
  bool created = false;
  std::string guTemp = CreateTempOrName(run.masterFolder, &created);
  LogLine("[Extractor] GU folder is %s\n", run.guFolder.c_str());
  LogLine("[Extractor] GU temp is %s\n", guTemp.c_str());
  // Failing to create the temporary folder ends the process with status 1.
  if (!created) {
    LogLine("[Extractor] Unable to create GU Temp folder - assuming elevation required\n");
    LogLine("[Extractor] Performing elevated setup and launch\n");
    ExitProcess(1);
  }
  StreamPipe& tail = *run.tailStream;
  // The GU's entries: splash image, trust store, signed in-line archive, version file.
  ExtractTailEntry(tail, guTemp, TailEntryRule{"nativesplash.png", false});
  // The splash override acts on the image file just written. With fewer than seven fields read,
  // null is passed for the override permission.
  const std::string* canOverride =
      run.tail.fieldsRead >= kCanOverrideSplashField ? &run.tail.canOverrideSplash : nullptr;
  const std::vector<uint8_t>* image = run.dynamic.splashImage ? &*run.dynamic.splashImage : nullptr;
  OverrideSplashImage(canOverride, image, JoinPath(guTemp, "nativesplash.png"));
  ExtractTailEntry(tail, guTemp, TailEntryRule{"cacerts", false});
  ExtractTailEntry(tail, guTemp, TailEntryRule{nullptr, true});
  ExtractTailEntry(tail, guTemp);
  LogLine("[Extractor] Extracted GU and GU Version\n");
  LogLine("[Extractor] Renaming GU folder to %s\n", run.guFolder.c_str());
  // The rename needs guFolder to be free; the unrestricted subfolder is created inside the final
  // folder after it.
  PutInPlace(guTemp, run.guFolder);
  CreateUnrestrictedFolder(run.guFolder);
  LogLine("[Extractor] Recreating GU location\n");
}

// Configures the splash from the extracted image but shows it only when neither silent nor
// prepare-only. Progress is set to -1 in every case.
void ShowSplash(const Run& run) {
  std::string splashPath = JoinPath(run.guFolder, "nativesplash.png");
  LogLine("[Extractor] CACerts override path is %s\n", run.cacertsPath.c_str());
  LogLine("[Extractor] Native Splash PNG path is %s\n", splashPath.c_str());
  LogLine("[Extractor] Configuring splash\n");
  splash::configureSplash(splashPath);
  LogLine("[Extractor] Showing splash\n");
  if (!run.silent && !run.prepareOnly) splash::showSplash();
  splash::setProgress(-1);
}

// The runtime embedded in the tail, into a temporary folder; returns that folder.
std::string ExtractEmbeddedRuntime(Run& run) {
  LogLine("[Extractor] We want to query the JRE version to enable proxy detection.\n");
  // Runs before the runtime is unpacked; its result is not checked here.
  TryFetchVersionFile(run.guFolder, run.updateUrl, run.jreName);
  bool created = false;
  std::string jreTemp = CreateTempOrName(run.masterFolder, &created);
  // The final name takes the tail's JRE version, while the contents come from the next tail entry.
  run.jreFolder = ComponentFolderName(run.masterFolder, run.jreName, run.tail.jreVersion);
  LogLine("[Extractor] Offline installer - no need to download JRE, will extract\n");
  // Set from the temporary runtime folder before the runtime entry is extracted. SetUpRuntime sets
  // it again from the final folder.
  SetUp200Path(LocateUnpack200(run.permAll, jreTemp));
  LogLine("[Extractor] UP200 path is %s\n", GetUp200Path().c_str());
  LogLine("[Extractor] Extracting JRE archive...\n");
  ExtractTailEntry(*run.tailStream, jreTemp, TailEntryRule{nullptr, true});
  LogLine("[Extractor] Extracted JRE %s\n", run.jreName.c_str());
  LogLine("[Extractor] Regenerating jsa...\n");
  RegenerateJsa(jreTemp);
  CreateUnrestrictedFolder(jreTemp);
  return jreTemp;
}

// A runtime from the system or the update server; returns its temporary folder.
std::string ObtainOnlineRuntime(Run& run) {
  std::string version;
  std::string jreTemp;
  if (!run.tail.skipSystemJre.empty()) {
    LogLine("[Extractor] Online installer - no stored JRE. Skipping system JRE.\n");
  } else {
    LogLine("[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");
    std::optional<std::string> required;
    // A required version is passed only when the tail holds at least ten fields; otherwise none is
    // passed.
    if (run.tail.fieldsRead >= kRequiredJavaField) required = run.tail.requiredJavaVersion;
    JreSearchResult found = JRESearch(run.dynamic.autoTest, required, MakeLaunchContext(run, ""));
    version = found.foundVersion;
    jreTemp = found.jreTemp;
  }
  if (!version.empty()) {
    LogLine("[Extractor] We are copying the JRE. We want to query the JRE version to enable proxy detection.\n");
    TryFetchVersionFile(run.guFolder, run.updateUrl, run.jreName);
  } else {
    LogLine("[JREDownload] Failed to pick up any existing system JRE, will download\n");
    DownloadJreRequest request;
    request.updateUrl = run.updateUrl;
    request.jreName = run.jreName;
    request.guFolder = run.guFolder;
    request.masterFolder = run.masterFolder;
    request.installType = run.tail.installType;
    // No UI during the download when the run is silent or prepare-only.
    request.showNoUi = run.silent || run.prepareOnly;
    request.haveSignatureKey = GetArchivePublicKey() != nullptr;
    DownloadJreResult downloaded = DownloadJre(request);
    version = downloaded.version;
    jreTemp = downloaded.jreTemp;
  }
  if (version.empty()) {
    LogHighlighted("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
    ExitProcess(1);
  }
  LogLine("[JREDownload] Finalising setup of new JRE %s\n", version.c_str());
  // The final folder name uses whichever version the search or the download reported.
  run.jreFolder = ComponentFolderName(run.masterFolder, run.jreName, version);
  return jreTemp;
}

// Either reuses the newest intact runtime or sets up a new one. In both cases it then points
// Unpack200 at the final runtime folder.
void SetUpRuntime(Run& run) {
  if (run.latestJre) {
    run.jreFolder = JoinPath(run.masterFolder, *run.latestJre);
    LogLine("[Extractor] Using existing JRE of %s\n", run.jreFolder.c_str());
    // The tail's runtime entry stands between the GU's entries and the application's;
    // it has to be read past before the application can be extracted.
    if (!run.tail.jreVersion.empty() && run.offline) {
      LogLine("[Extractor] Skipping the embedded JRE, the installed one is used\n");
      SkipTailEntry(*run.tailStream);
    }
  } else {
    LogLine("[Extractor] Setting up a JRE (switched:%d)\n", 0);
    // A runtime version in the tail marks an embedded runtime; without one, the runtime comes from
    // the system or a download.
    bool embedded = !run.tail.jreVersion.empty();
    const char* step = embedded ? "Extracting Offline JRE" : "Setting up online JRE";
    LogStepStart(step);
    std::string jreTemp = embedded ? ExtractEmbeddedRuntime(run) : ObtainOnlineRuntime(run);
    LogStepEnd(step);
    PutInPlace(jreTemp, run.jreFolder);
    LogLine("[Extractor] Renamed JRE folder to %s\n", run.jreFolder.c_str());
    LogLine("[Extractor] JRE setup. Overriding cacerts.\n");
    // The GU's trust store is written after the rename, so it lands in the final folder.
    OverrideCACerts(run.cacertsPath, run.jreFolder);
    // Flushed again because OverrideCACerts wrote after the temporary folder was flushed.
    MakeFolderDurable(run.jreFolder);
  }
  SetUp200Path(LocateUnpack200(run.permAll, run.jreFolder));
  LogLine("[Extractor] UP200 path is %s\n", GetUp200Path().c_str());
}

// Returns at once for online wrappers. Offline ones extract the last two tail entries into a
// temporary folder and rename it to appFolder, which ExtractGu set.
void ExtractApp(Run& run) {
  if (!run.offline) {
    LogLine("[Extractor] Online installer - no app to extract\n");
    return;
  }
  LogLine("[Extractor] Offline installer - app to extract.\n");
  LogLine("[Extractor] APP folder is %s\n", run.appFolder.c_str());
  std::optional<std::string> appTemp = CreateTempFolder(run.masterFolder);
  LogLine("[Extractor] APP temp is %s\n", appTemp ? appTemp->c_str() : TempFolderName(run.masterFolder).c_str());
  if (!appTemp) {
    LogHighlighted("Unable to create App Temp folder\n");
    ExitProcess(1);
  }
  LogLine("[Extractor] Extracting App...\n");
  ExtractTailEntry(*run.tailStream, *appTemp, TailEntryRule{nullptr, true});
  ExtractTailEntry(*run.tailStream, *appTemp);
  LogLine("[Extractor] Setting permissions...\n");
  CreateUnrestrictedFolder(*appTemp);
  PutInPlace(*appTemp, run.appFolder);
  LogLine("[Extractor] Renaming App folder to %s\n", run.appFolder.c_str());
}

// The call order follows the tail: GU entries, then the runtime entry, then the application
// entries. cacertsPath is set before ShowSplash logs it and SetUpRuntime copies it.
[[noreturn]] void ExtractAndLaunch(Run& run) {
  ExtractGu(run);
  run.cacertsPath = JoinPath(run.guFolder, "cacerts");
  ShowSplash(run);
  SetUpRuntime(run);
  ExtractApp(run);
  // Picks again after installing, so the newest GU on disk is launched, which can be one already
  // installed with a higher version than the one just extracted.
  std::optional<std::string> latestGu = PickFolder(run.masterFolder, "Vantorel");
  if (!latestGu) {
    LogHighlighted("No latest App version even after download!\n");
    ExitProcess(1);
  }
  LogLine("[Extractor] Will now run latest GU %s\n", latestGu->c_str());
  LaunchAndExit(run, *latestGu);
}

}  // namespace

bool MatchesWord(const std::string& word, const std::vector<std::string>& passWords) {
  if (word.empty()) return false;
  for (const std::string& candidate : passWords) {
    if (EqualsIgnoreCase(word, candidate)) return true;
  }
  return false;
}

// Extracts whenever a GU or runtime is missing. Otherwise it compares the GU version first, then
// the application version, but only for offline wrappers that carry a GU. For example, an
// installed GU folder version 5 against a tail GU version 7 means extract; 7 against 7 falls
// through to the application check.
bool DecideToExtract(const InstallState& state, const std::function<std::optional<std::string>()>& findApp) {
  if (!state.latestGu || !state.latestJre) {
    LogLine("[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n");
    LogLine(state.latestJre ? "[Extractor] Note: Latest JRE version does exist\n"
                            : "[Extractor] Note: No latest JRE version exists\n");
    return true;
  }
  LogLine("[Extractor] Latest GU version exists: %s\n", state.latestGu->c_str());
  LogLine("[Extractor] Existing JRE exists: %s\n", state.latestJre->c_str());
  // FolderVersion gives -1 for a name with fewer than three dashes, so such a folder counts as
  // older than any tail version of zero or more.
  bool guNewer = state.guEmbedded && FolderVersion(*state.latestGu) < ParseDecimal(state.guVersion);
  if (guNewer) {
    LogLine("[Extractor] Our GU version is newer than existing latest version so will extract and run\n");
    LogLine("[Extractor] Note: Latest JRE version does exist\n");
    return true;
  }
  LogLine("[Extractor] Latest GUversion is newer or same as our version so will just run\n");
  // Without an embedded GU or application there is nothing newer to install, so the installed one
  // runs.
  if (!state.guEmbedded || !state.offline) return false;
  std::optional<std::string> app = findApp();
  if (!app) {
    LogLine("[Extractor] No app version found and we are offline so will extract\n");
    LogLine("[Extractor] Note: Latest JRE version does exist\n");
    return true;
  }
  // Equal versions keep the installed application.
  if (FolderVersion(*app) >= ParseDecimal(state.appVersion)) {
    LogLine("[Extractor] Latest App version is newer or same as our version so will just run\n");
    return false;
  }
  LogLine("[Extractor] Our App version is newer than existing latest version so will extract and run\n");
  LogLine("[Extractor] Note: Latest JRE version does exist\n");
  return true;
}

void Extractor(const std::string& programName, const std::vector<std::string>& passWords, bool prepareOnly) {
  // One run per process; the record lives until the process ends.
  static Run run;
  run.programName = programName;
  run.passWords = passWords;
  run.prepareOnly = prepareOnly;
  // Cleared first so the key stays null unless ImportSignatureKey installs one.
  SetArchivePublicKey(nullptr);
  splash::init();
  run.wrapperPath = AbsolutePath(programName);
  LogLine("[Extractor] The absolute wrapper path is %s\n", run.wrapperPath.c_str());
  LogLine("[Extractor] The executable name is %s\n", programName.c_str());
  ReadProperties(run);
  LocateInstallation(run);
  // Held from the first look at the installed folders until every component is in
  // place, so a second run started meanwhile waits and then decides afresh.
  run.lockFd = LockMasterFolder(run.masterFolder);
  FindInstalled(run);
  InstallState state{run.latestGu, run.latestJre, run.guEmbedded, run.offline, run.tail.guVersion,
                     run.tail.appVersion};
  // The lambda reads the static run directly, so it needs no capture.
  bool extract = DecideToExtract(state, [] { return PickFolder(run.masterFolder, run.tail.appName); });
  if (!extract) {
    LogLine("[Extractor] Running without extraction now\n");
    // latestGu is set here: DecideToExtract returns false only after finding both a GU and a
    // runtime.
    LaunchAndExit(run, *run.latestGu);
  }
  LogLine(run.latestGu ? "[Extractor] Note: Latest GU version does exist\n"
                       : "[Extractor] Note: No latest GU version exists\n");
  // Extraction is wanted here; without an embedded GU there is nothing to extract, so the process
  // exits with status 1.
  if (!run.guEmbedded) {
    LogLine("[Extractor] Unable to run (we are just a launcher)\n");
    ExitProcess(1);
  }
  ExtractAndLaunch(run);
}
