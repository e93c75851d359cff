package Korvane;

import java.io.PrintStream;

/**
 * The output benchmark's main class: writes {@code <bytes>} bytes to
 * System.out in lines of {@code <line length>} bytes, the line break
 * included, then returns from main. Each line is its number (ten digits from
 * 0), a space and letters; the benchmark checks the first and the last line.
 * Ends with exit code 3 when System.out reported an error.
 */
public class KVHostServer {
    private static final int NUMBER_DIGITS = 10;

    public static void main(String[] args) {
        long total = Long.parseLong(args[0]);
        int length = Integer.parseInt(args[1]);
        if (length <= NUMBER_DIGITS + 1 || total % length != 0) {
            throw new IllegalArgumentException("the total must be whole lines of more than "
                    + (NUMBER_DIGITS + 1) + " bytes");
        }
        long lines = total / length;
        char[] line = new char[length - 1];  /* println adds the line break */
        line[NUMBER_DIGITS] = ' ';
        for (int i = NUMBER_DIGITS + 1; i < line.length; i++) {
            line[i] = (char) ('a' + (i - NUMBER_DIGITS - 1) % 26);
        }
        PrintStream out = System.out;
        for (long number = 0; number < lines; number++) {
            long rest = number;
            for (int d = NUMBER_DIGITS - 1; d >= 0; d--) {
                line[d] = (char) ('0' + rest % 10);
                rest /= 10;
            }
            out.println(line);
        }
        if (out.checkError()) {
            System.exit(3);
        }
    }
}
