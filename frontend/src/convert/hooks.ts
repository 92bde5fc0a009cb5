import { useEffect, useEffectEvent, useSyncExternalStore } from 'react';
import { useNavigate } from 'react-router';
import type { ConvertRequest } from '../native/types';
import { attachExportScreen, EXPORT_PATH, getNavigationGeneration, peekConvertRequest, subscribeNavigation } from './holder';

/** In the layout: shows the export screen when a request is held for it. */
export function useConvertRequestNavigation(): void {
  const navigate = useNavigate();
  const gen = useSyncExternalStore(subscribeNavigation, getNavigationGeneration);
  useEffect(() => {
    if (peekConvertRequest()) navigate(EXPORT_PATH);
  }, [gen, navigate]);
}

/** In the export screen: receives the held request and every later one. */
export function useConvertRequests(handler: (req: ConvertRequest) => void): void {
  const onRequest = useEffectEvent(handler);
  useEffect(() => attachExportScreen((r) => onRequest(r)), []);
}
