import { Link, useLocation, useSearchParams } from 'react-router';
import zarnLogo from '../assets/zarn.svg';
import { CompanyList } from './CompanyList';
import { UserMenu } from './UserMenu';

function isSettingsPath(path: string): boolean {
  return path === '/settings' || path.startsWith('/settings/');
}

function NavItem({ to, active, icon, children }: { to: string; active: boolean; icon: React.ReactNode; children: React.ReactNode }) {
  return (
    <Link
      to={to}
      aria-current={active ? 'page' : undefined}
      className={`flex items-center gap-2 rounded-ui px-3 py-2 text-sm ${
        active ? 'bg-foreground/[0.08] font-medium' : 'text-foreground/80 hover:bg-foreground/5'
      }`}
    >
      <span className="flex h-4 w-4 shrink-0 items-center justify-center">{icon}</span>
      {children}
    </Link>
  );
}

const stroke = { fill: 'none', stroke: 'currentColor', strokeWidth: 1.7, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

const icons = {
  home: (
    <svg width="16" height="16" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <path d="M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z" />
    </svg>
  ),
  file: (
    <svg width="16" height="16" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <path d="M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z" />
      <path d="M14 3v5h5M9 13h6M9 17h6" />
    </svg>
  ),
  gear: (
    <svg width="18" height="18" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </svg>
  ),
  back: (
    <svg width="18" height="18" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <path d="M19 12H5M12 19l-7-7 7-7" />
    </svg>
  ),
  sliders: (
    <svg width="16" height="16" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <path d="M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6" />
    </svg>
  ),
  key: (
    <svg width="16" height="16" viewBox="0 0 24 24" {...stroke} aria-hidden="true">
      <circle cx="7.5" cy="15.5" r="4.5" />
      <path d="M10.7 12.3L21 2M16 7l3 3M14 9l2 2" />
    </svg>
  ),
};

export function Sidebar() {
  const { pathname } = useLocation();
  const [params] = useSearchParams();
  const settings = isSettingsPath(pathname);

  return (
    <aside className="flex w-[288px] shrink-0 flex-col border-r border-border bg-sidebar">
      <div className="flex h-[52px] shrink-0 items-center justify-end px-3" data-drag-region>
        {settings ? (
          <Link to="/" title="Înapoi" aria-label="Înapoi" className="rounded-ui p-1.5 text-foreground/70 hover:bg-foreground/5">
            {icons.back}
          </Link>
        ) : (
          <Link to="/settings" title="Setări" aria-label="Setări" className="rounded-ui p-1.5 text-foreground/70 hover:bg-foreground/5">
            {icons.gear}
          </Link>
        )}
      </div>
      <nav className="flex min-h-0 flex-1 flex-col gap-1 overflow-y-auto px-3 pb-3">
        {settings ? (
          <>
            <div className="px-3 pt-1 pb-2 text-sm font-semibold text-foreground/70">Setări</div>
            <NavItem to="/settings" active={pathname === '/settings'} icon={icons.sliders}>
              General
            </NavItem>
            <NavItem to="/settings/devices" active={pathname === '/settings/devices'} icon={icons.key}>
              Dispozitive
            </NavItem>
            <NavItem
              to="/settings/zarn"
              active={pathname === '/settings/zarn'}
              icon={<img src={zarnLogo} alt="" width={16} height={16} />}
            >
              ZARN
            </NavItem>
          </>
        ) : (
          <>
            <NavItem to="/" active={pathname === '/' && !params.get('cif')} icon={icons.home}>
              Panou principal
            </NavItem>
            <NavItem to="/efactura" active={pathname === '/efactura'} icon={icons.file}>
              Conversie e-Factura
            </NavItem>
            <CompanyList />
          </>
        )}
      </nav>
      <div className="shrink-0 border-t border-border p-2">
        <UserMenu />
      </div>
    </aside>
  );
}
