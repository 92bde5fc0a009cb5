// Asks for a token's PIN when the device manager reports it missing, or
// when the devices screen asks for it, and stores it through StorePassword.
import { useQueryClient } from '@tanstack/react-query';
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { keys } from '../cache/keys';
import { Button, Modal, TextInput } from '../components/ui';
import { useNativeEvent } from '../native/hooks';
import { SpvService } from '../native/services';

interface Target {
  deviceId: string;
  name: string;
}

const PinCtx = createContext<(deviceId: string, name: string) => void>(() => {});

/** Opens the PIN prompt for a device. */
export const useOpenPinPrompt = () => useContext(PinCtx);

export function PinPromptProvider({ children }: { children: ReactNode }) {
  const [target, setTarget] = useState<Target | null>(null);
  const [pin, setPin] = useState('');
  const [saving, setSaving] = useState(false);
  const client = useQueryClient();
  const input = useRef<HTMLInputElement>(null);

  const open = useCallback((deviceId: string, name: string) => setTarget({ deviceId, name: name || deviceId }), []);
  useNativeEvent('device-event', (e) => {
    if (e?.type === 'PasswordMissing' && e.device_id) open(e.device_id, e.device_name);
  });

  const close = () => {
    setTarget(null);
    setPin('');
  };
  const submit = async () => {
    const trimmed = pin.trim();
    if (!target || !trimmed || saving) return;
    setSaving(true);
    try {
      await SpvService.StorePassword(target.deviceId, trimmed);
      setPin('');
      setTarget(null);
      void client.invalidateQueries({ queryKey: keys.devices });
    } catch (e) {
      console.error('StorePassword failed', e);
    } finally {
      setSaving(false);
    }
  };

  const value = useMemo(() => open, [open]);
  return (
    <PinCtx.Provider value={value}>
      {children}
      <Modal
        open={target !== null}
        onOpenChange={(o) => !o && close()}
        title={`Introduceți PIN-ul pentru ${target?.name ?? ''}`}
        footer={
          <>
            <Button onClick={close}>Anulează</Button>
            <Button variant="primary" type="submit" form="pin-form" disabled={!pin.trim() || saving} busy={saving}>
              Salvează PIN
            </Button>
          </>
        }
      >
        <form
          id="pin-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <TextInput
            ref={input}
            type="password"
            autoFocus
            autoComplete="off"
            aria-label="PIN token"
            placeholder="PIN token"
            value={pin}
            onChange={(e) => setPin(e.target.value)}
          />
        </form>
      </Modal>
    </PinCtx.Provider>
  );
}
