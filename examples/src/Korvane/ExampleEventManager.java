package Korvane;

/**
 * The example's event manager. A host built with
 * -DEventManagerClassName=Korvane/ExampleEventManager calls getInstance() once
 * before main and then dispatchSCMEvent(code) for each event it forwards, on
 * a thread of its own, possibly several at the same time:
 *
 *   1 Stop      the service is stopped, or the console run ends
 *   2 Shutdown  the system shuts down (Stop follows)
 *   3 Close     the console window is closed
 *   4 Logoff    a user logs off
 *
 * This one stops the server on every one of them. An application that runs
 * as a service and must survive a user's logoff would ignore Logoff and Close
 * and wait for the Stop that ends the service.
 */
public final class ExampleEventManager {
    private static final ExampleEventManager INSTANCE = new ExampleEventManager();

    private ExampleEventManager() {
    }

    public static ExampleEventManager getInstance() {
        return INSTANCE;
    }

    public void dispatchSCMEvent(int code) {
        String name = eventName(code);
        if (name == null) {
            KVHostServer.log("event manager: unknown event " + code + ", ignored");
            return;
        }
        KVHostServer.log("event manager: received " + name + " (" + code + ")");
        if (!KVHostServer.shutdown(name)) {
            KVHostServer.log("event manager: server already stopped by an earlier event");
        }
    }

    static String eventName(int code) {
        switch (code) {
            case 1: return "Stop";
            case 2: return "Shutdown";
            case 3: return "Close";
            case 4: return "Logoff";
            default: return null;
        }
    }
}
