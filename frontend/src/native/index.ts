export { call, onEvent, getTransport, setTransport } from './bridge';
export { useNativeEvent } from './hooks';
export { NativeError } from './transport';
export type { ObjectName, Transport } from './transport';
export type { EventMap, EventName } from './events';
export * from './services';
export type * from './types';
