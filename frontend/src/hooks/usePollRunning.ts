import { useEffect, useState } from 'react';
import { useNativeEvent } from '../native/hooks';
import { SpvService } from '../native/services';

/** The poller's running flag: asked once, then followed through "poll-running". */
export function usePollRunning(): boolean {
  const [running, setRunning] = useState(false);
  useEffect(() => {
    let live = true;
    SpvService.IsPollRunning().then(
      (r) => live && setRunning(Boolean(r)),
      (e) => console.warn('IsPollRunning', e),
    );
    return () => {
      live = false;
    };
  }, []);
  useNativeEvent('poll-running', (p) => setRunning(Boolean(p?.running)));
  return running;
}
