import { Outlet } from 'react-router';
import { useEventInvalidation } from '../cache/useEventInvalidation';
import { useConvertRequestNavigation } from '../convert/hooks';
import { NoticeArea } from '../notices/NoticeArea';
import { Sidebar } from './Sidebar';

/** The frame of every route but "/login": sidebar, main area, notices. */
export function ShellLayout() {
  useConvertRequestNavigation();
  useEventInvalidation();
  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="relative flex min-w-0 flex-1 flex-col">
        <div className="h-[52px] shrink-0" data-drag-region />
        <div className="min-h-0 flex-1 overflow-auto">
          <Outlet />
        </div>
      </main>
      <NoticeArea />
    </div>
  );
}
