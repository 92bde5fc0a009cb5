// The signed-in ZARN account, shared by every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { onEvent } from '../native/bridge';
import { ApiService, AuthService } from '../native/services';
import type { Profile } from '../native/types';

export interface Account {
  isAuthenticated: boolean;
  isLoading: boolean;
  user: Profile | null;
  login: () => void;
  logout: () => Promise<void>;
}

const AccountCtx = createContext<Account | null>(null);

export function AccountProvider({ children }: { children: ReactNode }) {
  const [isAuthenticated, setAuthenticated] = useState(false);
  const [isLoading, setLoading] = useState(true);
  const [user, setUser] = useState<Profile | null>(null);

  const fetchProfile = useCallback(async () => {
    try {
      const me = await ApiService.GetMe();
      if (me && typeof me === 'object' && me.profile) setUser(me.profile);
    } catch (e) {
      console.error('GetMe failed', e);
    }
  }, []);

  useEffect(() => {
    let live = true;
    const offs = [
      onEvent('auth:login-success', () => {
        setAuthenticated(true);
        void fetchProfile();
      }),
      onEvent('auth:login-error', (err) => console.error('sign-in failed', err)),
      onEvent('auth:logout', () => {
        setAuthenticated(false);
        setUser(null);
      }),
    ];
    (async () => {
      try {
        if (await AuthService.IsLoggedIn()) {
          if (!live) return;
          setAuthenticated(true);
          void fetchProfile();
        }
      } catch (e) {
        console.error('IsLoggedIn failed', e);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [fetchProfile]);

  const login = useCallback(() => {
    AuthService.Login().catch((e) => console.error('Login failed', e));
  }, []);
  const logout = useCallback(async () => {
    try {
      await AuthService.Logout();
    } catch (e) {
      console.error('Logout failed', e);
    }
    setAuthenticated(false);
    setUser(null);
  }, []);

  const value = useMemo(() => ({ isAuthenticated, isLoading, user, login, logout }), [isAuthenticated, isLoading, user, login, logout]);
  return <AccountCtx.Provider value={value}>{children}</AccountCtx.Provider>;
}

export function useAccount(): Account {
  const a = useContext(AccountCtx);
  if (!a) throw new Error('useAccount outside AccountProvider');
  return a;
}
