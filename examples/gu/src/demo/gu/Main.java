// Sample GU: reads the launch properties file, prints a summary and starts the application.
package demo.gu;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

public final class Main {
  private Main() {}

  // The file is NUL-separated key/value pairs; an empty value is the single byte 0x04.
  static Map<String, String> readProperties(Path file) throws Exception {
    String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    String[] parts = text.split("\0", -1);
    Map<String, String> properties = new LinkedHashMap<>();
    for (int i = 0; i + 1 < parts.length; i += 2) {
      String value = parts[i + 1].equals("\u0004") ? "" : parts[i + 1];
      properties.put(parts[i], value);  // a later pair of the same key wins
    }
    return properties;
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 1) {
      System.err.println("[sample GU] no launch properties file given");
      System.exit(2);
    }
    Map<String, String> p = readProperties(Path.of(args[0]));
    String appName = p.getOrDefault("vtstat_app_name", "");
    String appVersion = p.getOrDefault("vtstat_wrapper_app_version", "");
    File guFolder = new File(p.getOrDefault("vtstat_app_dir", "."));
    File appFolder = new File(guFolder.getParentFile(), "Vantorel-" + appName + "-" + appVersion + "-complete");
    System.out.println("[sample GU] launch properties: " + args[0] + " (" + p.size() + " keys)");
    System.out.println("[sample GU] application " + appName + " version " + appVersion
        + ", GU version " + p.getOrDefault("vtstat_wrapper_gu_version", "?"));
    System.out.println("[sample GU] GU folder:  " + guFolder);
    System.out.println("[sample GU] runtime:    " + System.getProperty("java.home"));
    System.out.println("[sample GU] app folder: " + appFolder);

    List<String> command = new ArrayList<>();
    command.add(System.getProperty("java.home") + "/bin/java");
    command.add("-cp");
    command.add(new File(appFolder, "app.jar").getPath());
    command.add("demo.app.Main");
    command.add(appName);
    Process app = new ProcessBuilder(command).inheritIO().start();
    int status = app.waitFor();
    System.out.println("[sample GU] application ended with status " + status);
  }
}
