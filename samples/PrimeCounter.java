import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/**
 * A small sample program to run under the agent: counts the primes below a
 * limit on a few worker threads and prints what each found.
 */
public class PrimeCounter {
    static boolean isPrime(int n) {
        if (n < 2) return false;
        for (int d = 2; (long) d * d <= n; d++) {
            if (n % d == 0) return false;
        }
        return true;
    }

    static int countPrimes(int from, int to) {
        int count = 0;
        for (int n = from; n < to; n++) {
            if (isPrime(n)) count++;
        }
        return count;
    }

    public static void main(String[] args) throws Exception {
        int limit = args.length > 0 ? Integer.parseInt(args[0]) : 2_000_000;
        int workers = 4;
        ExecutorService pool = Executors.newFixedThreadPool(workers);
        List<Future<Integer>> parts = new ArrayList<>();
        int step = limit / workers;
        for (int i = 0; i < workers; i++) {
            final int from = i * step;
            final int to = i == workers - 1 ? limit : from + step;
            parts.add(pool.submit(() -> {
                int c = countPrimes(from, to);
                System.out.println("primes in [" + from + ", " + to + "): " + c);
                return c;
            }));
        }
        int total = 0;
        for (Future<Integer> f : parts) total += f.get();
        pool.shutdown();
        System.out.println("primes below " + limit + ": " + total);
    }
}
