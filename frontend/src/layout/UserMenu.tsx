import { DropdownMenu } from 'radix-ui';
import { useAccount } from '../account/AccountContext';
import { LogoutIcon } from '../components/icons';

export function UserMenu() {
  const { user, logout } = useAccount();
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          className="flex w-full items-center gap-2.5 rounded-ui px-2 py-2 text-left hover:bg-foreground/5"
        >
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-foreground/80 text-xs font-semibold text-background">
            {user?.initials || '?'}
          </span>
          <span className="min-w-0 flex-1">
            <span className="block truncate text-sm font-medium">{user?.full_name || 'Utilizator'}</span>
            {user?.email && <span className="block truncate text-xs text-foreground/70">{user.email}</span>}
          </span>
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content side="top" align="start" sideOffset={6} className="z-50 min-w-[240px] rounded-ui border border-border bg-surface p-1 shadow-lg">
          <DropdownMenu.Item
            onSelect={() => void logout()}
            className="flex cursor-default items-center gap-2 rounded-[6px] px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-foreground/10"
          >
            <LogoutIcon /> Deconectare
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
