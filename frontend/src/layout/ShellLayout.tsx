import { Outlet } from 'react-router';
import { SignInGate } from '../account/SignInGate';
import { UpdateGate } from '../account/UpdateGate';
import { useEventInvalidation } from '../cache/useEventInvalidation';
import { useConvertRequestNavigation } from '../convert/hooks';
import { NoticeArea } from '../notices/NoticeArea';
import { LogPanel } from '../shell/LogPanel';
import { PinPromptProvider } from '../shell/PinPrompt';
import { Sidebar } from './Sidebar';

/** The frame of every route but "/login": gates, sidebar, main area, notices. */
export function ShellLayout() {
  useConvertRequestNavigation();
  useEventInvalidation();
  return (
    <>
      <UpdateGate>
        <SignInGate>
          <PinPromptProvider>
            <div className="flex h-full">
              <Sidebar />
              <main className="relative flex min-w-0 flex-1 flex-col">
                <div className="h-[52px] shrink-0" data-drag-region />
                <div className="min-h-0 flex-1">
                  <Outlet />
                </div>
                <LogPanel />
              </main>
            </div>
          </PinPromptProvider>
        </SignInGate>
      </UpdateGate>
      <NoticeArea />
    </>
  );
}
