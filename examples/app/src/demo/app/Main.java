// Sample application started by the sample GU.
package demo.app;

public final class Main {
  private Main() {}

  public static void main(String[] args) {
    String name = args.length > 0 ? args[0] : "?";
    System.out.println("[sample app] Hello from " + name + "!");
    System.out.println("[sample app] running on Java " + System.getProperty("java.version")
        + " from " + System.getProperty("java.home"));
    System.out.println("[sample app] user " + System.getProperty("user.name")
        + ", home " + System.getProperty("user.home"));
  }
}
