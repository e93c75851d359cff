package Korvane;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;

/**
 * An application that ends as its first argument says, with a shutdown hook
 * registered before anything else. It records "main=<argument>", then:
 *   exit N    System.exit(N)
 *   halt N    Runtime.getRuntime().halt(N): no hook runs
 *   throw     main throws
 *   return    main records "main-returned" and returns; a non-daemon thread
 *             records "thread-ended" kv.lingerMs (default 500) milliseconds
 *             after that, and only then may the VM end
 *   block     main never returns: only a stop ends the application
 *   fill      main fills the heap until the VM runs out of memory
 *   print N   main prints "out <i>" to System.out and "err <i>" to System.err
 *             for i from 1 to N, then calls System.exit(0)
 *
 * The hook records "hook=begin"; with kv.hookInterruptsMain=true it
 * interrupts main's thread and waits (at most 30 s) until main has left, by
 * the InterruptedException of "block", as a server's hook wakes what its main
 * waits on, and records "hook=main-ended" (or "hook=main-alive" when it
 * waited in vain); with kv.hookAwaits=LINE and
 * kv.hookAwaitsCount=N it waits until the record holds N lines LINE (for at
 * most 30 s); it then takes kv.hookMs milliseconds (for ever with
 * kv.hookHangs=true), writes "hook ran" to the file kv.hookFile when that is
 * set, and records "hook=end".
 */
public final class KVHostServer {
    private static final long AWAIT_LIMIT_MS = 30000;
    private static final long POLL_MS = 10;
    private static Thread mainThread;

    private KVHostServer() {
    }

    public static void main(String[] args) throws Exception {
        mainThread = Thread.currentThread();
        Runtime.getRuntime().addShutdownHook(new Thread(KVHostServer::hook, "kv-hook"));
        KVFixture.record("main=" + String.join(" ", args));
        String mode = args.length > 0 ? args[0] : "";
        switch (mode) {
        case "exit":
            System.exit(Integer.parseInt(args[1]));
            break;
        case "halt":
            Runtime.getRuntime().halt(Integer.parseInt(args[1]));
            break;
        case "throw":
            throw new IllegalStateException("thrown out of main");
        case "return":
            leaveThreadBehind();
            break;
        case "block":
            for (;;) {
                Thread.sleep(Long.MAX_VALUE);
            }
        case "print":
            for (int i = 1; i <= Integer.parseInt(args[1]); i++) {
                System.out.println("out " + i);
                System.err.println("err " + i);
            }
            System.exit(0);
            break;
        case "fill":
            fillHeap();
            break;
        default:
            throw new IllegalArgumentException("unknown mode " + mode);
        }
    }

    private static void fillHeap() {
        java.util.List<long[]> kept = new java.util.ArrayList<>();
        for (;;) {
            kept.add(new long[1 << 20]);
        }
    }

    private static void leaveThreadBehind() {
        CountDownLatch returned = new CountDownLatch(1);
        long lingerMs = KVFixture.longProperty("kv.lingerMs", 500);
        Thread lingering = new Thread(() -> {
            try {
                returned.await();
                Thread.sleep(lingerMs);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            KVFixture.record("thread-ended");
        }, "kv-lingerer");
        lingering.setDaemon(false);
        lingering.start();
        KVFixture.record("main-returned");
        returned.countDown();
    }

    private static void hook() {
        KVFixture.record("hook=begin");
        try {
            awaitLines();
            if ("true".equals(System.getProperty("kv.hookInterruptsMain"))) {
                mainThread.interrupt();
                mainThread.join(AWAIT_LIMIT_MS);
                KVFixture.record(mainThread.isAlive() ? "hook=main-alive" : "hook=main-ended");
            }
            if ("true".equals(System.getProperty("kv.hookHangs"))) {
                for (;;) {
                    Thread.sleep(Long.MAX_VALUE);
                }
            }
            Thread.sleep(KVFixture.longProperty("kv.hookMs", 0));
            String file = System.getProperty("kv.hookFile");
            if (file != null && !file.isEmpty()) {
                try (FileOutputStream out = new FileOutputStream(file)) {
                    out.write("hook ran\n".getBytes(StandardCharsets.UTF_8));
                }
            }
        } catch (InterruptedException | IOException e) {
            KVFixture.record("hook=failed " + e);
            return;
        }
        KVFixture.record("hook=end");
    }

    private static void awaitLines() throws InterruptedException, IOException {
        String line = System.getProperty("kv.hookAwaits");
        if (line == null || line.isEmpty()) {
            return;
        }
        long count = KVFixture.longProperty("kv.hookAwaitsCount", 1);
        long deadline = System.currentTimeMillis() + AWAIT_LIMIT_MS;
        while (Files.readAllLines(Paths.get(System.getProperty("kv.record")), StandardCharsets.UTF_8).stream()
                .filter(line::equals).count() < count) {
            if (System.currentTimeMillis() >= deadline) {
                KVFixture.record("hook=awaited in vain");
                return;
            }
            Thread.sleep(POLL_MS);
        }
    }
}
