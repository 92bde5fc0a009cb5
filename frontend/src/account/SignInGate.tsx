import type { ReactNode } from 'react';
import { Spinner } from '../components/Spinner';
import { useAccount } from './AccountContext';
import { LoginScreen } from './LoginScreen';

/** The application once signed in; the sign-in screen otherwise. */
export function SignInGate({ children }: { children: ReactNode }) {
  const { isAuthenticated, isLoading } = useAccount();
  if (isLoading)
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner size={32} />
      </div>
    );
  return isAuthenticated ? <>{children}</> : <LoginScreen />;
}
