import { BankIcon, DecisionIcon, FileIcon, FormIcon, ReceiptIcon, ReplyIcon } from '../components/icons';
import { typeIcon } from '../lib/format';

const icons = { decision: DecisionIcon, receipt: ReceiptIcon, statement: BankIcon, reply: ReplyIcon, form: FormIcon, document: FileIcon };

export function MessageTypeIcon({ type, size = 18 }: { type: string; size?: number }) {
  const Icon = icons[typeIcon(type)];
  return (
    <span title={type || 'Document'} data-type-icon={typeIcon(type)}>
      <Icon size={size} />
    </span>
  );
}
