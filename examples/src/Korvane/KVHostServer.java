package Korvane;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.Arrays;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

import korvane.host.ServiceHost;

/**
 * A small line server, run by the Korvane host.
 *
 * main opens a socket on 127.0.0.1 (port from the system property
 * korvane.example.port, default 8731; 0 picks a free port) and returns; the
 * server goes on in a non-daemon thread, so the VM, and with it the host's
 * launcher, lives until the server has stopped. Each connection is served
 * line by line:
 *
 *   time        answers "time: " and the current date and time (ISO 8601)
 *   quit        answers "bye" and closes the connection
 *   anything    answers "echo: " and the line
 *
 * {@link #shutdown} stops it: ExampleEventManager calls it when the host
 * forwards Stop, Shutdown, Close or Logoff, and a shutdown hook calls it
 * when the VM exits, having asked the host for the time the stop may take.
 *
 * It tells the host when it is ready through korvane.host.ServiceHost
 * (korvane-host.jar on the class path): once the socket listens, so that a
 * service with ReadyWhen set to application shows running only then. Under
 * the java launcher those calls do nothing.
 */
public final class KVHostServer {
    static final int DEFAULT_PORT = 8731;
    /** How long closing the connections may take at a stop, beyond StopTimeout. */
    static final int STOP_MILLIS = 10_000;

    private static final Object LOCK = new Object();
    private static final Set<Socket> CLIENTS = ConcurrentHashMap.newKeySet();
    private static final AtomicInteger CLIENT_NUMBER = new AtomicInteger();
    private static ServerSocket server;    // guarded by LOCK
    private static Thread acceptor;        // guarded by LOCK
    private static boolean stopRequested;  // guarded by LOCK

    private KVHostServer() {
    }

    public static void main(String[] args) throws IOException {
        int port = Integer.getInteger("korvane.example.port", DEFAULT_PORT);
        synchronized (LOCK) {
            if (stopRequested) {
                log("stopped before it started; not listening");
                return;
            }
            ServerSocket socket = new ServerSocket();
            socket.setReuseAddress(true);
            socket.bind(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), port));
            server = socket;
            acceptor = new Thread(() -> acceptLoop(socket), "korvane-example-server");
            acceptor.setDaemon(false);
            acceptor.start();
            log("listening on 127.0.0.1:" + socket.getLocalPort() + ", arguments " + Arrays.toString(args)
                    + ", working directory " + System.getProperty("user.dir"));
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            ServiceHost.extendStop(STOP_MILLIS);
            shutdown("the VM exits");
        }, "korvane-example-shutdown"));
        // Clients can connect from here on.
        ServiceHost.ready();
    }

    /**
     * Closes the listening socket and every open connection, and waits for the
     * server thread to end. Safe to call more than once, from any thread at
     * the same time, also before main has run: every call returns only when
     * the server has stopped. Returns false when another call stopped it.
     */
    public static boolean shutdown(String reason) {
        boolean first;
        Thread serverThread;
        synchronized (LOCK) {
            first = !stopRequested;
            stopRequested = true;
            serverThread = acceptor;
            if (first && server != null) {
                closeQuietly(server);
            }
        }
        if (first) {
            log("stopping: " + reason);
            for (Socket client : CLIENTS) {
                closeQuietly(client);
            }
        }
        if (serverThread != null && serverThread != Thread.currentThread()) {
            try {
                serverThread.join(5000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        return first;
    }

    private static void acceptLoop(ServerSocket socket) {
        try {
            while (true) {
                Socket client = socket.accept();
                CLIENTS.add(client);
                Thread handler = new Thread(() -> serve(client), "korvane-example-client-" + CLIENT_NUMBER.incrementAndGet());
                // Connections never keep the VM alive: shutdown closes them, and the
                // server thread is what the VM waits for.
                handler.setDaemon(true);
                handler.start();
            }
        } catch (SocketException e) {
            // closed by shutdown
        } catch (IOException e) {
            log("accept failed: " + e);
            ServiceHost.log(ServiceHost.ERROR, "The example server stopped serving: " + e);
        } finally {
            closeQuietly(socket);
            for (Socket client : CLIENTS) {
                closeQuietly(client);
            }
            log("server stopped");
        }
    }

    private static void serve(Socket client) {
        try (client;
             BufferedReader in = new BufferedReader(new InputStreamReader(client.getInputStream(), StandardCharsets.UTF_8));
             PrintWriter out = new PrintWriter(new OutputStreamWriter(client.getOutputStream(), StandardCharsets.UTF_8), true)) {
            String line;
            while ((line = in.readLine()) != null) {
                if (line.equals("quit")) {
                    out.println("bye");
                    break;
                }
                out.println(answer(line));
            }
        } catch (IOException e) {
            // the client went away, or shutdown closed the connection
        } finally {
            CLIENTS.remove(client);
        }
    }

    static String answer(String line) {
        if (line.equals("time")) {
            return "time: " + ZonedDateTime.now().format(DateTimeFormatter.ISO_OFFSET_DATE_TIME);
        }
        return "echo: " + line;
    }

    static void log(String text) {
        System.out.println("KVHostServer: " + text);
        System.out.flush();
    }

    private static void closeQuietly(AutoCloseable closeable) {
        try {
            closeable.close();
        } catch (Exception e) {
            // nothing more to do
        }
    }
}
