import { useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { onEvent } from '../native/bridge';
import type { EventName } from '../native/events';
import { eventInvalidations } from './keys';

/** While mounted, native events invalidate the cache keys they concern. */
export function useEventInvalidation(): void {
  const client = useQueryClient();
  useEffect(() => {
    const offs = Object.entries(eventInvalidations).map(([name, prefixes]) =>
      onEvent(name as EventName, () => {
        for (const queryKey of prefixes ?? []) void client.invalidateQueries({ queryKey: [...queryKey] });
      }),
    );
    return () => offs.forEach((off) => off());
  }, [client]);
}
