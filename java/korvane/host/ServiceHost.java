package korvane.host;

/**
 * What a Java application tells the host that runs it as a Windows service:
 * that it is ready, that its start or its stop needs more time, and entries
 * for the Windows event log.
 *
 * <p>The host binds the native methods of this class once it has created the
 * VM and before it calls {@code main}, on the class as the system class
 * loader finds it: put this class's jar on {@code -Djava.class.path}, not
 * inside a web application or another child class loader, whose copy of the
 * class would be another class that the host never binds.
 *
 * <p>Run without the host (by {@code java}, in tests), every method does
 * nothing and returns {@code false}, so the same application runs unchanged
 * there. Every method may be called from any thread at any time, also while
 * the VM ends; none waits for the service manager beyond one status report.
 */
public final class ServiceHost {
    /** {@link #log} severity: an information entry. */
    public static final int INFORMATION = 0;
    /** {@link #log} severity: a warning entry. */
    public static final int WARNING = 1;
    /** {@link #log} severity: an error entry. */
    public static final int ERROR = 2;

    private ServiceHost() {
    }

    /**
     * Whether the host runs this VM, as a service or in a console run.
     *
     * @return {@code true} under the host
     */
    public static boolean isHosted() {
        try {
            return nativeIsHosted();
        } catch (UnsatisfiedLinkError notHosted) {
            return false;
        }
    }

    /**
     * The application is ready: a service whose {@code ReadyWhen} setting is
     * {@code application} now reports running and accepts its controls.
     *
     * @return {@code true} when the service now reports running;
     *     {@code false} where the call has no effect: ready already,
     *     {@code ReadyWhen} {@code main}, stopping, a console run, not hosted
     */
    public static boolean ready() {
        try {
            return nativeReady();
        } catch (UnsatisfiedLinkError notHosted) {
            return false;
        }
    }

    /**
     * While the service starts, its start may take at least that much longer
     * from now ({@code StartTimeout} no longer ends it before then), and the
     * service manager is told to wait as long. A start never lasts more than
     * one day in all.
     *
     * @param milliseconds the time the start needs from now, more than 0
     * @return {@code true} when the start may now last that long;
     *     {@code false} when it is not starting, or less was granted
     */
    public static boolean extendStart(int milliseconds) {
        try {
            return nativeExtendStart(milliseconds);
        } catch (UnsatisfiedLinkError notHosted) {
            return false;
        }
    }

    /**
     * While the service stops, its stop may take at least that much longer
     * from now ({@code StopTimeout} no longer ends it before then), and the
     * service manager is told to wait as long. Call it from a shutdown hook
     * or from the event manager's Stop. A stop never lasts more than one day
     * in all.
     *
     * @param milliseconds the time the stop needs from now, more than 0
     * @return {@code true} when the stop may now last that long;
     *     {@code false} when no stop is under way, or less was granted
     */
    public static boolean extendStop(int milliseconds) {
        try {
            return nativeExtendStop(milliseconds);
        } catch (UnsatisfiedLinkError notHosted) {
            return false;
        }
    }

    /**
     * One entry of that severity in the Application event log of a service,
     * or one line on the console of a console run. The text is cut at 2047
     * bytes of UTF-8 (it then ends in "..."); a flood of calls is limited to
     * 20 entries at once and then one every 3 seconds, the rest dropped and
     * counted in a warning. Without the host, nothing happens.
     *
     * @param severity {@link #INFORMATION}, {@link #WARNING} or {@link #ERROR}
     *     (below the first: information; above the last: error)
     * @param text the entry's text; {@code null} is "null"
     */
    public static void log(int severity, String text) {
        try {
            nativeLog(severity, text);
        } catch (UnsatisfiedLinkError notHosted) {
            // Not hosted: nowhere to log to.
        }
    }

    private static native boolean nativeIsHosted();

    private static native boolean nativeReady();

    private static native boolean nativeExtendStart(int milliseconds);

    private static native boolean nativeExtendStop(int milliseconds);

    private static native void nativeLog(int severity, String text);
}
