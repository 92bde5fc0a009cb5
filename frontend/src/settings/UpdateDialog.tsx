import { useState } from 'react';
import { Button, Modal } from '../components/ui';
import { UpdateService } from '../native/services';
import type { UpdateInfo } from '../native/types';

export function UpdateDialog({ info, onClose }: { info: UpdateInfo | null; onClose: () => void }) {
  const [installing, setInstalling] = useState(false);
  const [failed, setFailed] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const install = async () => {
    setInstalling(true);
    setFailed(false);
    try {
      await UpdateService.ApplyUpdate();
      setInstalled(true);
    } catch (e) {
      console.error('ApplyUpdate failed', e);
      setFailed(true);
    } finally {
      setInstalling(false);
    }
  };
  const restart = async () => {
    setRestarting(true);
    try {
      await UpdateService.RestartApp();
    } catch (e) {
      console.error('RestartApp failed', e);
      setRestarting(false);
    }
  };
  if (!info) return null;
  return installed ? (
    <Modal
      open
      onOpenChange={(o) => !o && onClose()}
      locked={restarting}
      title="Actualizare instalată cu succes"
      description={`Reporniți aplicația pentru a folosi v${info.latest_version}.`}
      footer={
        <Button variant="primary" disabled={restarting} busy={restarting} onClick={() => void restart()}>
          {restarting ? 'Se repornește...' : 'Repornește acum'}
        </Button>
      }
    />
  ) : (
    <Modal
      open
      onOpenChange={(o) => !o && onClose()}
      locked={installing}
      title="O versiune nouă este disponibilă"
      description={`v${info.current_version} → v${info.latest_version}`}
      footer={
        <>
          <Button disabled={installing} onClick={onClose}>
            Mai târziu
          </Button>
          <Button variant="primary" disabled={installing} busy={installing} onClick={() => void install()}>
            {installing ? 'Se instalează...' : 'Actualizează acum'}
          </Button>
        </>
      }
    >
      {failed && <p className="text-sm text-danger-text">Actualizarea a eșuat. Încercați din nou.</p>}
    </Modal>
  );
}
