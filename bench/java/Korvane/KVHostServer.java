package Korvane;

/** The start-up benchmark's main class: one line, then the process ends. */
public class KVHostServer {
    public static void main(String[] args) {
        System.out.println("KVHostServer up");
        System.exit(0);
    }
}
