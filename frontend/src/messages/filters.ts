import type { MessageInfo } from '../native/types';

/** A message's key in the list: the same SPV message may be held for two devices. */
export const messageKey = (m: Pick<MessageInfo, 'id' | 'device_id'>) => `${m.id}:${m.device_id}`;

export const isSynced = (m: Pick<MessageInfo, 'uploaded_at' | 'zarn_synced_at'>) => Boolean(m.uploaded_at || m.zarn_synced_at);
