import type { EventSink, ObjectName, Transport } from '../native/transport';

export interface RecordedCall {
  object: ObjectName;
  method: string;
  args: unknown[];
}

/** A transport under the test's control: records calls, emits on demand. */
export class FakeTransport implements Transport {
  readonly kind = 'serve' as const;
  calls: RecordedCall[] = [];
  listened: string[] = [];
  connectedNames: readonly string[] = [];
  private sink: EventSink | null = null;

  constructor(private readonly answer: (c: RecordedCall) => unknown = () => null) {}

  call(object: ObjectName, method: string, args: unknown[]): Promise<unknown> {
    const c = { object, method, args };
    this.calls.push(c);
    try {
      return Promise.resolve(this.answer(c));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  connect(sink: EventSink, names: readonly string[]): void {
    this.sink = sink;
    this.connectedNames = names;
  }
  listen(name: string): void {
    this.listened.push(name);
  }
  close(): void {
    this.sink = null;
  }
  emit(name: string, payload: unknown): void {
    if (!this.sink) throw new Error('not connected');
    this.sink(name, payload);
  }
}
