// In a browser (serve mode) there is no native folder dialog: the user types
// the path instead.
import { useState } from 'react';
import { Button, Modal, TextInput } from './ui';

export function PathPrompt({
  open,
  title,
  label,
  placeholder,
  onCancel,
  onChoose,
}: {
  open: boolean;
  title: string;
  label: string;
  placeholder?: string;
  onCancel: () => void;
  onChoose: (path: string) => void;
}) {
  const [typed, setTyped] = useState('');
  return (
    <Modal
      open={open}
      onOpenChange={(o) => {
        if (!o) onCancel();
        setTyped('');
      }}
      title={title}
      footer={
        <>
          <Button onClick={onCancel}>Anulează</Button>
          <Button variant="primary" type="submit" form="path-prompt" disabled={!typed.trim()}>
            Continuă
          </Button>
        </>
      }
    >
      <form
        id="path-prompt"
        onSubmit={(e) => {
          e.preventDefault();
          if (!typed.trim()) return;
          onChoose(typed.trim());
          setTyped('');
        }}
      >
        <label htmlFor="path-prompt-input" className="text-sm">
          {label}
        </label>
        <TextInput id="path-prompt-input" autoFocus className="mt-1 font-mono" value={typed} onChange={(e) => setTyped(e.target.value)} placeholder={placeholder} />
      </form>
    </Modal>
  );
}
