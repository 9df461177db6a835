// A first-in first-out queue with a fixed number of running handlers. A
// handler that outlives its watchdog gives its slot to the next item and
// runs on unobserved; nothing is ever dropped.

export interface WorkQueueOptions<T> {
  concurrency: number;
  maxLength: number;
  onOverflow?: (waiting: number) => void;
  onError?: (error: unknown, item: T) => void;
  watchdogMs?: number;
  onWatchdogTimeout?: (item: T) => void;
}

export interface WorkQueue<T> {
  push(item: T): void;
  size(): number;
}

export function createWorkQueue<T>(handler: (item: T) => Promise<void>, options: WorkQueueOptions<T>): WorkQueue<T> {
  const whole = (n: number) => Math.max(1, Math.floor(Number.isFinite(n) ? n : 1));
  const concurrency = whole(options.concurrency);
  const maxLength = whole(options.maxLength);
  const waiting: T[] = [];
  let running = 0;
  let warned = false;

  const checkOverflow = () => {
    if (waiting.length > maxLength) {
      if (!warned) {
        warned = true;
        options.onOverflow?.(waiting.length);
      }
    } else warned = false;
  };

  const start = (item: T) => {
    running++;
    let freed = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const free = () => {
      if (freed) return;
      freed = true;
      if (timer !== null) clearTimeout(timer);
      running--;
      pump();
    };
    if (options.watchdogMs !== undefined && options.watchdogMs > 0) {
      timer = setTimeout(() => {
        if (freed) return;
        options.onWatchdogTimeout?.(item);
        free();
      }, options.watchdogMs);
    }
    let work: Promise<void>;
    try {
      work = Promise.resolve(handler(item));
    } catch (e) {
      work = Promise.reject(e);
    }
    work.then(free, (e) => {
      // A handler abandoned by its watchdog still reports its failure.
      options.onError?.(e, item);
      free();
    });
  };

  function pump() {
    while (running < concurrency && waiting.length > 0) {
      const item = waiting.shift() as T;
      checkOverflow();
      start(item);
    }
  }

  return {
    push(item: T) {
      waiting.push(item);
      checkOverflow();
      pump();
    },
    size: () => waiting.length + running,
  };
}
