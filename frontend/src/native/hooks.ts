import { useEffect, useEffectEvent } from 'react';
import { onEvent } from './bridge';
import type { EventMap, EventName } from './events';

/** Subscribes while the component is mounted; the latest handler is called. */
export function useNativeEvent<K extends EventName>(name: K, handler: (payload: EventMap[K]) => void): void {
  const onPayload = useEffectEvent(handler);
  useEffect(() => onEvent(name, (p) => onPayload(p)), [name]);
}
